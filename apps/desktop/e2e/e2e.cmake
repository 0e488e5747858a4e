# The window under Xvfb, a private session bus and WebKitWebDriver (needs the e2e build option,
# whose executable accepts --automation). COST is each suite's usual seconds, so that a first run
# (no timing data from an earlier one) starts the long suites first instead of last.
if(PRAXLE_E2E)
    add_test(NAME e2e_window
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window.test.mjs)
    set_tests_properties(e2e_window PROPERTIES
        COST 25
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>"
        LABELS e2e
        TIMEOUT 300)
    add_test(NAME e2e_core
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/core.test.mjs)
    set_tests_properties(e2e_core PROPERTIES
        COST 30
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>"
        LABELS e2e
        TIMEOUT 300)

    # The front end's pages in the window: start-up, the folder picker, a model server on
    # loopback, the theme across a restart, the close guard; screenshots go to the build folder.
    add_test(NAME e2e_pages
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/pages.test.mjs)
    set_tests_properties(e2e_pages PROPERTIES
        COST 50
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 600)

    # The team setup on Models and Home; screenshots go to the build folder.
    add_test(NAME e2e_team
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/team.test.mjs)
    set_tests_properties(e2e_team PROPERTIES
        COST 20
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 300)

    # Remote access over loopback: the real window, the fake tailscale and model server, and
    # Debian's Chromium on the address Settings shows; screenshots go to the build folder.
    add_test(NAME e2e_remote
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/remote.test.mjs)
    set_tests_properties(e2e_remote PROPERTIES
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>;PRAXLE_FAKE_TAILSCALE=$<TARGET_FILE:praxle_fake_tailscale>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 300)

    # The Team page against the fake model server program; screenshots go to the build folder.
    add_test(NAME e2e_team_page
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/team_page.test.mjs)
    set_tests_properties(e2e_team_page PROPERTIES
        COST 20
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 300)

    add_test(NAME e2e_chat
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/chat.test.mjs)
    set_tests_properties(e2e_chat PROPERTIES
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>"
        LABELS e2e
        TIMEOUT 300)

    # The Queue page against the fake model server program; screenshots go to the build folder.
    add_test(NAME e2e_queue
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/queue.test.mjs)
    set_tests_properties(e2e_queue PROPERTIES
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 300)

    # Team jobs of a leader chat against three fake model server programs (leader, two workers).
    add_test(NAME e2e_team_jobs
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/team_jobs.test.mjs)
    set_tests_properties(e2e_team_jobs PROPERTIES
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>"
        LABELS e2e
        TIMEOUT 300)

    # The GitHub page against the fake GitHub API program and a fake gh.
    add_test(NAME e2e_github
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/github.test.mjs)
    set_tests_properties(e2e_github PROPERTIES
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_GITHUB_SERVE=$<TARGET_FILE:praxle_fake_github_serve>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 300)

    # Keyed servers on desktops whose keyring cannot keep the key.
    add_test(NAME e2e_keyring
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/keyring.test.mjs)
    set_tests_properties(e2e_keyring PROPERTIES
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>"
        LABELS e2e
        TIMEOUT 300)

    # "Find servers" on the Models page, with fake servers on loopback and a fake tailscale.
    add_test(NAME e2e_discovery
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/discovery.test.mjs)
    set_tests_properties(e2e_discovery PROPERTIES
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_TAILSCALE=$<TARGET_FILE:praxle_fake_tailscale>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 300)

    # A kill in the middle of a streamed reply, and a restart on the same data folder.
    add_test(NAME e2e_crash
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/crash.test.mjs)
    set_tests_properties(e2e_crash PROPERTIES
        COST 35
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>"
        LABELS e2e
        TIMEOUT 300)

    # The workspace page: explorer, chat and editor against two fake model servers.
    add_test(NAME e2e_workspace
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/workspace.test.mjs)
    set_tests_properties(e2e_workspace PROPERTIES
        COST 75
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS e2e
        TIMEOUT 600)

    # The Git page on a repository with a bare origin; screenshots go to the build folder.
    add_test(NAME e2e_git
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/git.test.mjs)
    set_tests_properties(e2e_git PROPERTIES
        COST 25
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/git"
        LABELS e2e
        TIMEOUT 600)

    # The Skills page against the loopback HTTPS Git server; screenshots go to the build folder.
    add_test(NAME e2e_skills
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/skills.test.mjs)
    set_tests_properties(e2e_skills PROPERTIES
        COST 40
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_GIT_HTTPS_SERVER=$<TARGET_FILE:praxle_git_https_serve>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/skills"
        LABELS e2e
        TIMEOUT 600)
    # A compatibility check on the Models page against the fake llama.cpp server program: the
    # running check, cancel and the report; screenshots go to the build folder.
    add_test(NAME e2e_compat
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/compat.test.mjs)
    set_tests_properties(e2e_compat PROPERTIES
        COST 30
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>;PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/compat"
        LABELS e2e
        TIMEOUT 300)

    # Figures of the chat and the editor, printed for the record (nothing about them is checked).
    add_test(NAME e2e_figures
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/e2e/figures.test.mjs)
    set_tests_properties(e2e_figures PROPERTIES
        COST 120
        ENVIRONMENT "PRAXLE_BIN=$<TARGET_FILE:praxle>;PRAXLE_FAKE_MODEL_SERVER=$<TARGET_FILE:praxle_fake_model_serve>"
        LABELS "e2e;report"
        TIMEOUT 600)
endif()
