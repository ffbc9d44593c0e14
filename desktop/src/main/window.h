// The window: one GTK window with the application menu above a WebKit web
// view on the page address. The bridge script runs in the top frame before
// the page's scripts on every load; the page's calls come back through a
// script message handler with reply and are answered only for pages on
// http://127.0.0.1 (any port). Pages of another origin than the launch
// page's open in the user's browser, and the window stays where it is.
//
// Closing (the close button, the menu's Quit and Close Window) always asks
// the page first (`beforeunload`); when it objects the shell asks the user.
// A web process that died or does not answer never keeps the window open.
//
// Threads: everything here runs on the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::desktop {

struct WindowOptions {
  std::string page;    // the page address
  std::string engine;  // the native engine's address, or ""
  std::string token;   // the desktop token, or ""
  // The folder for the page's local storage; cookies are kept in memory
  // only, so the token's cookie ends with the launch.
  std::string data_dir;
  // How long the page may take to answer a close before the window goes
  // anyway (a hung web process).
  int close_wait_ms = 8000;
};

class Window {
 public:
  // Builds the window and starts loading the page; `app` may be null (the
  // tests run a bare GTK loop). Shown at once.
  static base::Result<std::unique_ptr<Window>> Create(GtkApplication* app, const WindowOptions& opts);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkWidget* menubar() const { return menubar_; }
  // True once the window is gone (closed or destroyed).
  bool closed() const { return closed_; }

  // What the close button does: ask the page, maybe the user, then close.
  void RequestClose();

  // The menu item whose label (with its mnemonic) is `label`, or null.
  GtkMenuItem* MenuItem(const std::string& label) const;

  // Pending file dialogs, for the tests.
  size_t pending_dialogs() const { return pending_.size(); }

  struct Pending;

 private:
  Window() = default;
  void Destroy();
  void TryClose();
  // Shows the quit question; true when the user chose Quit.
  bool AskQuit();
  void OnCall(JSCValue* value, WebKitScriptMessageReply* reply);
  void Answer(Pending* p, const char* path);
  friend struct WindowSignals;

  WindowOptions opts_;
  std::string origin_;     // the launch page's origin
  std::string committed_;  // the main frame's committed address
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool closing_ = false;
  bool asked_ = false;
  bool web_dead_ = false;
  bool closed_ = false;
  guint close_timer_ = 0;
  GCancellable* primed_ = nullptr;  // the close's gesture script, while it runs
  std::vector<std::unique_ptr<Pending>> pending_;
};

// Builds the menu bar onto the window's actions.
GtkWidget* BuildMenu(Window& w);

// The application icon, drawn here so that the program carries it.
GdkPixbuf* AppIcon(int size);

// The whole window phase of marbulon-desktop: a GtkApplication with the
// window on the launch values, until the window closes. Returns the exit
// status (0, or 101 after writing "marbulon: couldn't start the window: …").
int RunWindow(const std::string& page, const std::string& engine, const std::string& token);

}  // namespace marbulon::desktop
