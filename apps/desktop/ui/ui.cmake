# Builds the front end with Vite and packs it, with the window icons, into generated sources.
# Sets PRAXLE_EMBEDDED_SOURCES for the executable.
# The packages and the Vite build are in ui/CMakeLists.txt, which the top-level list adds first.
set(ui_dir ${CMAKE_CURRENT_SOURCE_DIR}/ui)
set(ui_out ${CMAKE_CURRENT_BINARY_DIR}/ui)
set(ui_dist ${ui_out}/dist)
set(ui_installed ${ui_dir}/node_modules/.praxle-lock-sha256)
set(ui_built ${ui_out}/dist.stamp)

add_custom_command(OUTPUT ${ui_out}/assets_generated.cpp ${ui_out}/assets.blob
    COMMAND pack_assets ${ui_dist} ${ui_out}/assets_generated.cpp ${ui_out}/assets.blob embedded_assets
    DEPENDS pack_assets praxle_ui ${ui_built}
    COMMENT "Packing the front end"
    VERBATIM)

file(GLOB icon_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/*.png)
add_custom_command(OUTPUT ${ui_out}/icons_generated.cpp ${ui_out}/icons.blob
    COMMAND pack_assets ${CMAKE_CURRENT_SOURCE_DIR}/icons ${ui_out}/icons_generated.cpp ${ui_out}/icons.blob embedded_icons
    DEPENDS pack_assets ${icon_files}
    COMMENT "Packing the window icons"
    VERBATIM)

set_source_files_properties(${ui_out}/assets_generated.cpp PROPERTIES OBJECT_DEPENDS ${ui_out}/assets.blob)
set_source_files_properties(${ui_out}/icons_generated.cpp PROPERTIES OBJECT_DEPENDS ${ui_out}/icons.blob)
set(PRAXLE_EMBEDDED_SOURCES ${ui_out}/assets_generated.cpp ${ui_out}/icons_generated.cpp)

if(PRAXLE_TESTS)
    # The words the front end shares with the back end, each side's read from where it is
    # defined: the command names against the back end's table and the shell's permissions (a
    # front-end name the back end lacks must be listed as not yet built, and the browser-mode fake
    # may answer only names that are one or the other), the app events' type words, the error
    # codes and details, why a worker cannot take a job, and the texts the front end recognises
    # against the back end's and the libraries' sources.
    # A mismatch fails the build.
    add_executable(praxle_shared_words ${CMAKE_SOURCE_DIR}/tools/shared_words/shared_words.cpp)
    target_compile_options(praxle_shared_words PRIVATE ${PRAXLE_WARNINGS})
    target_link_libraries(praxle_shared_words PRIVATE praxle_shell praxle_backend
                          nlohmann_json::nlohmann_json)
    file(GLOB ui_browser_scripts CONFIGURE_DEPENDS ${ui_dir}/browser/*.mjs)
    file(GLOB_RECURSE ui_text_readers CONFIGURE_DEPENDS ${ui_dir}/src/*.ts ${ui_dir}/src/*.tsx)
    file(GLOB_RECURSE ui_text_writers CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp
         ${CMAKE_SOURCE_DIR}/libs/*.cpp ${CMAKE_SOURCE_DIR}/libs/*.hpp)
    set(ui_words_checked ${ui_out}/shared-words.stamp)
    add_custom_command(OUTPUT ${ui_words_checked}
        COMMAND ${PRAXLE_NODE} scripts/check-shared-words.mjs $<TARGET_FILE:praxle_shared_words>
        COMMAND ${CMAKE_COMMAND} -E touch ${ui_words_checked}
        WORKING_DIRECTORY ${ui_dir}
        DEPENDS praxle_shared_words praxle_ui ${ui_installed} ${ui_dir}/src/api/commands.ts
                ${ui_dir}/src/api/events.ts ${ui_dir}/src/api/client.ts
                ${ui_dir}/scripts/check-shared-words.mjs ${ui_dir}/scripts/command-names.mjs
                ${ui_dir}/scripts/shared-words.mjs ${ui_browser_scripts} ${ui_text_readers}
                ${ui_text_writers}
        COMMENT "Checking the words the front end shares with the back end"
        VERBATIM)
    add_custom_target(ui_shared_words ALL DEPENDS ${ui_words_checked})

    add_test(NAME ui_unit_tests
        COMMAND ${PRAXLE_NODE} node_modules/vitest/vitest.mjs run
        WORKING_DIRECTORY ${ui_dir})
    set_tests_properties(ui_unit_tests PROPERTIES TIMEOUT 300 COST 50)

    # The first page load never reaches the editor; the sizes are printed for the record.
    add_test(NAME ui_bundle_check
        COMMAND ${PRAXLE_NODE} scripts/check-bundle.mjs ${ui_out}/manifest.json ${ui_dist}
        WORKING_DIRECTORY ${ui_dir})
    set_tests_properties(ui_bundle_check PROPERTIES COST 60)

    # The built pages in Debian's Chromium against the fake remote interface; screenshots go to
    # the build folder.
    add_test(NAME ui_browser_tests
        COMMAND ${PRAXLE_NODE} --test --test-reporter=spec ${ui_dir}/browser/pages.test.mjs
        WORKING_DIRECTORY ${ui_dir})
    set_tests_properties(ui_browser_tests PROPERTIES
        ENVIRONMENT "PRAXLE_UI_DIST=${ui_dist};PRAXLE_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/ui"
        LABELS browser
        TIMEOUT 300
        COST 60)
endif()
