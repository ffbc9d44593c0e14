// The application menu: "Marbulon", "Edit" and "Window", with no
// accelerators of their own so that every key reaches the page. The items
// act on the window and the page natively; none of them talks to the page
// or the server.
#include <cairo.h>

#include "desktop/src/main/bridge.h"
#include "desktop/src/main/window.h"

namespace marbulon::desktop {

namespace {

void About(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GdkPixbuf* logo = AppIcon(96);
  // The pairs of property name and value end at the nullptr. The temporary version string lives
  // until the call returns, which is enough because the dialog copies its strings; it also takes
  // its own reference to the logo, so ours is dropped afterwards.
  gtk_show_about_dialog(w->window(), "program-name", "Marbulon", "version", std::string(kVersion).c_str(), "comments",
                        "A music pre-production workstation", "logo", logo, "title", "About Marbulon", nullptr);
  g_object_unref(logo);
}

// Serves both "Quit" and "Close", and asks the window to close instead of ending the main loop
// here.
void Quit(GtkMenuItem*, gpointer data) { static_cast<Window*>(data)->RequestClose(); }

void Edit(GtkMenuItem* item, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // One handler serves all four editing items: BuildMenu stores the command on the item, and this
  // reads it back. Without a view or a command the click does nothing.
  const char* cmd = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "marbulon-command"));
  if (w->view() && cmd) webkit_web_view_execute_editing_command(w->view(), cmd);
}

void Minimize(GtkMenuItem*, gpointer data) { gtk_window_iconify(static_cast<Window*>(data)->window()); }

void Fullscreen(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The state is asked of GDK at each click rather than kept in a flag, so it also holds after the
  // window manager changed it. A window not yet realized has no GdkWindow and takes the fullscreen
  // branch.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window()));
  if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w->window());
  else gtk_window_fullscreen(w->window());
}

// The signal keeps the bare address of w, so the window must outlive the menu.
GtkWidget* Item(GtkWidget* menu, const char* label, GCallback on, Window& w) {
  GtkWidget* it = gtk_menu_item_new_with_mnemonic(label);
  if (on) g_signal_connect(it, "activate", on, &w);
  else gtk_widget_set_sensitive(it, FALSE);  // no such thing on this desktop
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  return it;
}

void Separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// Returns the inner menu, not the entry on the bar, because that is where Item and Separator
// append.
GtkWidget* Submenu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

}  // namespace

GtkWidget* BuildMenu(Window& w) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* app = Submenu(bar, "Marbulon");
  Item(app, "_About", G_CALLBACK(About), w);
  Separator(app);
  Item(app, "_Hide", nullptr, w);
  Item(app, "Hide Others", nullptr, w);
  Separator(app);
  Item(app, "_Quit", G_CALLBACK(Quit), w);
  GtkWidget* edit = Submenu(bar, "Edit");
  struct {
    const char* label;
    const char* cmd;
  } edits[] = {{"Cu_t", WEBKIT_EDITING_COMMAND_CUT},
               {"_Copy", WEBKIT_EDITING_COMMAND_COPY},
               {"_Paste", WEBKIT_EDITING_COMMAND_PASTE},
               {"Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (auto& e : edits) {
    GtkWidget* it = Item(edit, e.label, G_CALLBACK(Edit), w);
    // The object stores the pointer without copying. That works because it points to a string
    // literal, which outlives the local array; the cast only fits the parameter type, and Edit
    // reads it as const.
    g_object_set_data(G_OBJECT(it), "marbulon-command", const_cast<char*>(e.cmd));
  }
  GtkWidget* win = Submenu(bar, "Window");
  Item(win, "_Minimize", G_CALLBACK(Minimize), w);
  Item(win, "Toggle Full Screen", G_CALLBACK(Fullscreen), w);
  Item(win, "Close", G_CALLBACK(Quit), w);
  return bar;
}

// The caller owns the returned pixbuf and must unref it, as About does.
GdkPixbuf* AppIcon(int size) {
  // A dark rounded square with a marble: the page's own colours.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  double r = size * 0.2, n = size;
  cairo_new_sub_path(cr);
  // Each arc is joined to the end of the one before by a straight line, which draws the sides. At
  // size 96, r is 19.2: this arc runs from (76.8, 0) to (96, 19.2), and the next starts at (96,
  // 76.8).
  cairo_arc(cr, n - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, n - r, n - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, n - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.11, 0.12, 0.15);
  cairo_fill(cr);
  // The inner circle sits up and to the left for the highlight; the outer one equals the disc
  // drawn below, so the darker colour lands on its edge.
  cairo_pattern_t* g = cairo_pattern_create_radial(n * 0.42, n * 0.40, n * 0.04, n * 0.5, n * 0.5, n * 0.32);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.75, 0.90, 1.0);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.20, 0.45, 0.85);
  cairo_arc(cr, n * 0.5, n * 0.5, n * 0.32, 0, 2 * G_PI);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_destroy(cr);
  // Copies the pixels, so the surface has to live until here and can go right after.
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, size, size);
  cairo_surface_destroy(s);
  return pb;
}

}  // namespace marbulon::desktop
