// A bare WebKitGTK window for the benchmarks: a frameless 1280x800 window (quillo's size) on
// quillo's background colour, with default settings and nothing else (no scheme, no
// bridge, no renderer choice of its own). Without arguments it shows a small page with a
// bar like quillo's tab strip (the start-up benchmark); given a URI it shows that page, and
// once the page's title starts with "report: " prints the title and ends (the desktop
// flood benchmark).
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer data) {
  (void)spec, (void)data;
  const char* title = webkit_web_view_get_title(view);
  if (title == NULL || strncmp(title, "report: ", 8) != 0) return;
  printf("%s\n", title);
  fflush(stdout);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  GdkRGBA background = {18 / 255.0, 18 / 255.0, 23 / 255.0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (argc > 1) {
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<body style='margin:0;background:rgb(18,18,23)'>"
                              "<div style='height:20px;padding:10px;background:rgb(28,28,36);color:#ddd;font:14px sans-serif'>"
                              "quillo &nbsp; + &nbsp; settings &nbsp; _ &nbsp; [] &nbsp; x</div></body>",
                              NULL);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
