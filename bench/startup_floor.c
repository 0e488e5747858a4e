// The floor of the start-up benchmark: the least a WebKitGTK window does before its page's first
// bridge call is answered. It opens a window, loads a trivial page whose script makes one call
// and reports its first paint, and writes "bench <mark> <ns>" as the app's probe does.
// With PRAXLE_FLOOR_PAGE it loads that file's page instead, at the address PRAXLE_FLOOR_BASE
// (so the page may fetch from it), whose script posts "mark <name> <ms ago>" for each mark.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static void mark(const char* name, double ago_ms) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    fprintf(stderr, "bench %s %lld\n", name,
            now.tv_sec * 1000000000LL + now.tv_nsec - (long long)(ago_ms * 1e6));
    fflush(stderr);
}

static gboolean on_call(WebKitUserContentManager* m, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
    (void)m, (void)data;
    char* text = jsc_value_to_string(value);
    if (g_str_has_prefix(text, "mark ")) {
        char name[128];
        double ago = 0;
        if (sscanf(text + 5, "%127s %lf", name, &ago) >= 1)
            mark(name, ago);
        JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
    } else if (text[0] == 'p') {  // "ping": the bridge call
        JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        mark("first-answer", 0);
    } else {  // the first contentful paint, so many milliseconds ago
        mark("first-contentful-paint", atof(text));
        if (!getenv("PRAXLE_FLOOR_STAY"))  // the idle benchmark keeps it open
            _exit(0);
    }
    g_free(text);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_call),
                     NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    const char* page = getenv("PRAXLE_FLOOR_PAGE");
    gchar* html = NULL;
    if (page && g_file_get_contents(page, &html, NULL, NULL)) {
        const char* base = getenv("PRAXLE_FLOOR_BASE");
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, base ? base : "about:blank");
        g_free(html);
    } else
        webkit_web_view_load_html(
            WEBKIT_WEB_VIEW(view),
            "<p>floor</p><script>const h = webkit.messageHandlers.floor;"
            "h.postMessage('ping');"
            "new PerformanceObserver((l) => { for (const e of l.getEntries())"
            " if (e.name === 'first-contentful-paint') h.postMessage(String(performance.now() -"
            " e.startTime)); }).observe({ type: 'paint', buffered: true });</script>",
            "about:blank");
    gtk_main();
    return 0;
}
