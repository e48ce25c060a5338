// A small GTK window with one text view, for the delivery tests on a real X server or a
// Wayland compositor (GDK_BACKEND picks):
//   gtk_text_window <out file> <clipboard text> [<selected text>]
// (<clipboard text> "image:" puts a small picture there instead, "none:" leaves the clipboard alone).
// It puts <clipboard text> on the clipboard (the user's earlier content), optionally fills the
// view with <selected text> and selects all of it (which makes it the primary selection), takes the keyboard
// focus, prints "ready" once the text view has it, and writes the view's whole text to
// <out file> (through a rename) after every change.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string out_path;
bool announced = false;

void save(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  gchar* text = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
  std::string tmp = out_path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), out_path.c_str());
  g_free(text);
}

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
  if (!announced) {
    announced = true;
    std::printf("ready\n");
    std::fflush(stdout);
  }
  return FALSE;
}

gboolean take_focus(gpointer window) {
  // No window manager runs on the X server: the window takes the input focus itself. A
  // Wayland compositor focuses a new window on its own.
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  if (w && GDK_IS_X11_WINDOW(w)) {
    XSetInputFocus(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), RevertToParent, CurrentTime);
    XFlush(GDK_WINDOW_XDISPLAY(w));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11,wayland");
  g_set_prgname("bf-text-window");
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  out_path = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Delivery target");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 300);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(save), nullptr);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(focused), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  if (argc > 3) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, argv[3], -1);
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gtk_text_buffer_select_range(buffer, &a, &b);
  }
  if (std::string(argv[2]) == "image:") {
    GdkPixbuf* pic = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 3);
    gdk_pixbuf_fill(pic, 0x3366ccff);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pic);
    g_object_unref(pic);
  } else if (std::string(argv[2]) != "none:") {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[2], -1);
  }
  g_timeout_add(200, take_focus, window);
  gtk_main();
  return 0;
}
