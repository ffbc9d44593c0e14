/*
 * Runs a web page inside a GTK window and turns toolkit signals into a small closing state machine
 * and a file-dialog service. RunWindow starts the application loop, Activate calls Window::Create,
 * and the signal handlers then drive everything through the Window pointer they carry as user
 * data. A close passes from RequestClose through a script run in the page to TryClose or AskQuit,
 * and ends in Destroy, whose "destroy" signal clears the shared pointers. The flags closing_,
 * asked_, web_dead_ and closed_ and the handles primed_ and close_timer_ tell each callback how
 * far a close has come. Page calls enter at OnCall, and a file dialog's answer comes later through
 * Response and Answer.
 */
#include "desktop/src/main/window.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "desktop/src/main/bridge.h"

namespace marbulon::desktop {

namespace {

constexpr int kWidth = 1440, kHeight = 900, kMinWidth = 960, kMinHeight = 600;

// Hands an address to the user's browser (the desktop's default handler).
void OpenElsewhere(const char* uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    std::fprintf(stderr, "marbulon: couldn't open %s: %s\n", uri, err ? err->message : "no handler");
    g_clear_error(&err);
  }
}

// Addresses that carry or name their content without a web server, so they are never handed to the
// browser. A null address reads as empty and is not local.
bool Local(const char* uri) {
  std::string_view u = uri ? uri : "";
  return u.starts_with("about:") || u.starts_with("data:") || u.starts_with("blob:");
}

}  // namespace

// One open file dialog and the page's promise it answers.
struct Window::Pending {
  // Borrowed: the owner holds this object in pending_, so it outlives it. The dialog, reply and
  // context below are references held here and released in the destructor.
  Window* owner = nullptr;
  GtkFileChooserNative* dialog = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ~Pending() {
    if (dialog) {
      // The handler goes first, so that taking the dialog down can't call Response with a pointer
      // to this half-destroyed object.
      g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
      g_object_unref(dialog);
    }
    // A dialog dropped at close answers nothing: the page is going.
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }
};

// Static functions with the C signatures GTK and WebKit expect. They are a friend of Window so
// that they can reach its private state; `self` is the raw Window pointer given at connect time.
struct WindowSignals {
  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->RequestClose();
    // TRUE stops GTK's own handling, which would destroy the window before the page was asked.
    return TRUE;
  }
  // The one place that records the window's end, whichever route led there. The widgets are going,
  // so their pointers are dropped; the timer and the running script are stopped because both would
  // come back with this Window.
  static void Destroyed(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->closed_ = true;
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->pending_.clear();
    if (w->close_timer_) g_source_remove(w->close_timer_);
    w->close_timer_ = 0;
    if (w->primed_) g_cancellable_cancel(w->primed_);
    g_clear_object(&w->primed_);
  }
  // WebKit sends "close" when the page let a try_close pass, and also when a script closes its own
  // window.
  static void ViewClose(WebKitWebView*, gpointer self) { static_cast<Window*>(self)->Destroy(); }
  static gboolean CloseTimeout(gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Cleared before Destroy, because Destroyed would otherwise remove the source that is running
    // now; G_SOURCE_REMOVE ends it instead.
    w->close_timer_ = 0;
    if (!w->asked_) w->Destroy();
    return G_SOURCE_REMOVE;
  }
  static void Crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->web_dead_ = true;
    // With a close under way nobody is left to answer it, so the window goes now. Otherwise it
    // stays, and web_dead_ makes the next RequestClose skip the page.
    if (w->closing_) w->Destroy();
  }
  static void LoadChanged(WebKitWebView* v, WebKitLoadEvent ev, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Only a committed load changes committed_, so OnCall judges the page that is really shown and
    // not one still being fetched. A commit also proves that a web process is alive again.
    if (ev == WEBKIT_LOAD_COMMITTED) {
      const char* u = webkit_web_view_get_uri(v);
      w->committed_ = u ? u : "";
      w->web_dead_ = false;
    }
  }
  static gboolean Dialog(WebKitWebView*, WebKitScriptDialog* d, gpointer self) {
    auto* w = static_cast<Window*>(self);
    switch (webkit_script_dialog_get_dialog_type(d)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        return TRUE;  // the page has dialogs of its own
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // Example: confirm() gets false, since its type equals CONFIRM; a beforeunload with
        // closing_ false gets true, so the navigation goes on.
        if (webkit_script_dialog_get_dialog_type(d) == WEBKIT_SCRIPT_DIALOG_CONFIRM || !w->closing_) {
          // Only closing asks; a page leaving for another of its own pages
          // goes on (a confirm reads false).
          webkit_script_dialog_confirm_set_confirmed(d, webkit_script_dialog_get_dialog_type(d) != WEBKIT_SCRIPT_DIALOG_CONFIRM);
          return TRUE;
        }
        {
          bool quit = w->AskQuit();
          webkit_script_dialog_confirm_set_confirmed(d, quit);
          // Staying ends the close: OnCall accepts bridge calls again. AskQuit has already removed
          // the timer, so nothing destroys the window later.
          if (!quit) w->closing_ = false;
        }
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        return TRUE;  // reads null
    }
    return FALSE;
  }
  static gboolean Policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Other decisions, such as those on responses, are left to WebKit: FALSE means not handled
    // here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (!uri) return FALSE;
    bool own = OriginOf(uri) == w->origin_;
    // A new window is refused even for the page's own origin, so this exception covers navigations
    // only.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own || Local(uri))) return FALSE;
    // Another origin, or a new window: the user's browser shows it, and the
    // token stays with this window.
    webkit_policy_decision_ignore(d);
    if (!Local(uri)) OpenElsewhere(uri);
    return TRUE;
  }
  static WebKitWebView* Create(WebKitWebView*, WebKitNavigationAction* a, gpointer) {
    // window.open comes here without a policy decision: the address goes
    // to the user's browser too, and no second window is made.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (uri && *uri && !Local(uri)) OpenElsewhere(uri);
    return nullptr;
  }
  static gboolean Call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Window*>(self)->OnCall(value, reply);
    return TRUE;
  }
  static void Response(GtkNativeDialog* d, int response, gpointer data) {
    auto* p = static_cast<Window::Pending*>(data);
    // Copied out before Answer, which destroys both the dialog and `p`; neither may be used after
    // that call. Any response but accept leaves the path null.
    char* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr;
    p->owner->Answer(p, path);
    g_free(path);
  }
};

// Handlers get w.get(), which stays valid when the unique_ptr is moved to the caller. An early
// return lets the destructor release what was built so far.
base::Result<std::unique_ptr<Window>> Window::Create(GtkApplication* app, const WindowOptions& opts) {
  std::unique_ptr<Window> w(new Window());
  w->opts_ = opts;
  w->origin_ = OriginOf(opts.page);

  std::string data = opts.data_dir;
  // With the usual XDG defaults this is ~/.local/share/marbulon/desktop. The cache folder follows
  // the user's cache directory even when data_dir is set.
  if (data.empty()) data = (std::filesystem::path(g_get_user_data_dir()) / "marbulon" / "desktop").string();
  std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / "marbulon" / "desktop").string();
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  w->context_ = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);

  w->content_ = webkit_user_content_manager_new();
  std::string script = BridgeScript(opts.engine, opts.token, w->origin_);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content_, us);
  webkit_user_script_unref(us);
  std::string signal = "script-message-with-reply-received::" + std::string(kHandler);
  // Connected before the handler is registered, so that no message can arrive with nobody to take
  // it. The signal's detail after "::" must be the registered name.
  g_signal_connect(w->content_, signal.c_str(), G_CALLBACK(WindowSignals::Call), w.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content_, std::string(kHandler).c_str(), nullptr))
    return base::Fail("the bridge's message handler is taken");

  // Both properties can be set only at construction, hence g_object_new with the two together.
  w->view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context_, "user-content-manager", w->content_, nullptr));
  // The minimum is set on the view, so the window can't shrink below it plus the menu bar.
  gtk_widget_set_size_request(GTK_WIDGET(w->view_), kMinWidth, kMinHeight);
  g_signal_connect(w->view_, "close", G_CALLBACK(WindowSignals::ViewClose), w.get());
  g_signal_connect(w->view_, "web-process-terminated", G_CALLBACK(WindowSignals::Crashed), w.get());
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(WindowSignals::LoadChanged), w.get());
  g_signal_connect(w->view_, "script-dialog", G_CALLBACK(WindowSignals::Dialog), w.get());
  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(WindowSignals::Policy), w.get());
  g_signal_connect(w->view_, "create", G_CALLBACK(WindowSignals::Create), w.get());

  GtkWidget* win = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) return base::Fail("no window");
  w->window_ = GTK_WINDOW(win);
  gtk_window_set_title(w->window_, "Marbulon");
  GdkPixbuf* icon = AppIcon(128);
  gtk_window_set_icon(w->window_, icon);
  g_object_unref(icon);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->menubar_ = BuildMenu(*w);
  gtk_box_pack_start(GTK_BOX(box), w->menubar_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  // The page's viewport is 1440 × 900: the menu bar comes on top (measured
  // once it is shown inside the window, where its style applies).
  gtk_widget_show_all(box);
  int min_h = 0, nat_h = 0;
  gtk_widget_get_preferred_height(w->menubar_, &min_h, &nat_h);
  // Example: a menu bar of natural height 27 gives a default window of 1440 × 927, which leaves
  // 900 for the page.
  gtk_window_set_default_size(w->window_, kWidth, kHeight + nat_h);
  g_signal_connect(win, "delete-event", G_CALLBACK(WindowSignals::Delete), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(WindowSignals::Destroyed), w.get());
  // Loading starts after all handlers are connected, so the first load already passes Policy and
  // sets committed_.
  webkit_web_view_load_uri(w->view_, opts.page.c_str());
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(GTK_WIDGET(w->view_));
  return w;
}

// Serves both a window still open and one already destroyed, where Destroyed has set window_ to
// null. In the first case the handlers are cut before the widget is destroyed, so Destroyed
// doesn't run and its cleanup is repeated here.
Window::~Window() {
  if (window_) {
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (view_) g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  pending_.clear();
  if (close_timer_) g_source_remove(close_timer_);
  // The script's callback still runs later, with a cancelled error, and must then leave this
  // object alone.
  if (primed_) g_cancellable_cancel(primed_);
  g_clear_object(&primed_);
  if (content_) {
    g_signal_handlers_disconnect_matched(content_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(content_);
  }
  if (context_) g_object_unref(context_);
}

void Window::RequestClose() {
  if (closed_ || !window_) return;
  if (asked_) return;  // the question is on screen already
  if (web_dead_) return Destroy();
  closing_ = true;
  // Repeated requests don't extend the wait: with 8000 ms, a second click after 5 s still leaves
  // the window 3 s.
  if (!close_timer_)
    close_timer_ = g_timeout_add(static_cast<guint>(opts_.close_wait_ms), WindowSignals::CloseTimeout, this);
  if (primed_) return;  // the first request is still on its way
  // WebKit lets a page object to closing only once it has seen a gesture of
  // the user's, and the keys and clicks that reach it from X don't count as
  // one: a songwriter who edited by hand would lose the project without a
  // word. So the window first asks the page's own rule itself, by sending
  // its listeners a beforeunload of the window's own; when they object, the
  // window asks at once, else the close goes through the web view (where
  // the page can still object).
  primed_ = g_cancellable_new();
  webkit_web_view_evaluate_javascript(
      view_,
      "(() => { const e = new Event('beforeunload', { cancelable: true }); dispatchEvent(e); return e.defaultPrevented; })()",
      -1, nullptr, nullptr, primed_,
      [](GObject* view, GAsyncResult* res, gpointer self) {
        // A script that fails or returns something other than a boolean counts as no objection;
        // the close then goes on to TryClose, where the page is asked again.
        GError* err = nullptr;
        bool objects = false;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err)) {
          objects = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
          g_object_unref(v);
        }
        const bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (err) g_error_free(err);
        // Must come before `self` is used, since the Window may already be deleted.
        if (cancelled) return;  // the window is gone
        auto* w = static_cast<Window*>(self);
        if (!objects) return w->TryClose();
        // Cleared so that a later RequestClose can ask again; TryClose does the same on its own
        // path.
        g_clear_object(&w->primed_);
        if (w->closed_ || !w->view_) return;
        // Goes straight to Destroy: a try_close here would run the page's beforeunload again and
        // could ask the user twice.
        if (w->AskQuit()) return w->Destroy();
        w->closing_ = false;
      },
      this);
}

// gtk_dialog_run spins a nested main loop, so other callbacks run while this waits. asked_ makes
// RequestClose ignore further clicks meanwhile, and the timer stops because the user may think as
// long as they like.
bool Window::AskQuit() {
  asked_ = true;
  if (close_timer_) g_source_remove(close_timer_);
  close_timer_ = 0;
  GtkWidget* m = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, "Quit Marbulon? A project that isn't saved will be lost.");
  gtk_window_set_title(GTK_WINDOW(m), "Marbulon");
  gtk_dialog_add_button(GTK_DIALOG(m), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(m), "_Quit", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(m), GTK_RESPONSE_CANCEL);
  int r = gtk_dialog_run(GTK_DIALOG(m));
  gtk_widget_destroy(m);
  asked_ = false;
  // Escape or closing the question gives another response code and so counts as staying.
  return r == GTK_RESPONSE_ACCEPT;
}

// Second half of a close, reached from the script's callback. The result comes back as a signal:
// "close" when the page agrees, "script-dialog" when it objects.
void Window::TryClose() {
  g_clear_object(&primed_);
  if (closed_ || !view_) return;
  webkit_web_view_try_close(view_);
}

// Clears nothing itself: the "destroy" signal runs Destroyed, which sets window_ to null, so a
// second call does nothing.
void Window::Destroy() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Every path answers the reply, at once or through a Pending; otherwise the page's promise would
// stay open. A refusal rejects it.
void Window::OnCall(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto refuse = [&](const std::string& why) { webkit_script_message_reply_return_error_message(reply, why.c_str()); };
  if (closing_ || closed_) return refuse("the window is closing");
  if (!MayCallBridge(committed_)) return refuse("this page may not use the desktop bridge");
  char* json = jsc_value_to_json(value, 0);
  auto call = ParseCall(json ? json : "");
  g_free(json);
  if (!call) return refuse(call.error().message());
  JSCContext* ctx = jsc_value_get_context(value);
  if (call->kind == BridgeCall::Kind::Version) {
    JSCValue* v = jsc_value_new_string(ctx, std::string(kVersion).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }
  bool save = call->kind == BridgeCall::Kind::Save;
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : call->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = call->title ? call->title->c_str() : save ? "Save" : call->directory ? "Choose a folder" : "Open";
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title, window_, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, FALSE);
  gtk_file_chooser_set_create_folders(fc, call->create_folders);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (call->default_path && !call->default_path->empty()) {
    std::filesystem::path p(*call->default_path);
    std::error_code ec;
    // The error_code forms keep an unreadable path from throwing. Example: saving with
    // "/home/u/a.mid", which is no folder, opens /home/u with the name a.mid filled in; opening a
    // file that doesn't exist only selects the parent folder.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(fc, p.c_str());
    }
  }
  for (const auto& f : call->filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(ff, AnyCasePattern(e).c_str());
    // The chooser takes over the filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(fc, ff);
  }
  auto p = std::make_unique<Pending>();
  p->owner = this;
  p->dialog = d;
  // The answer comes after this handler has returned, so the reply and the context for its value
  // are kept alive by references.
  p->reply = webkit_script_message_reply_ref(reply);
  p->context = JSC_CONTEXT(g_object_ref(ctx));
  g_signal_connect(d, "response", G_CALLBACK(WindowSignals::Response), p.get());
  Pending* raw = p.get();
  // Stored before the dialog is shown, so Answer can find it. The vector may move its unique_ptrs,
  // but the Pending stays at the address the signal handler holds.
  pending_.push_back(std::move(p));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->dialog));
}

// A null path, as after Cancel, reaches the page as null. The reply goes out before the erase,
// which frees the reply, the context and the dialog.
void Window::Answer(Pending* p, const char* path) {
  JSCValue* v = path ? jsc_value_new_string(p->context, path) : jsc_value_new_null(p->context);
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (it->get() == p) {
      pending_.erase(it);
      break;
    }
}

// Looks at the top items and one level of submenus and returns the first match, still owned by the
// menu. The mnemonic's underscore is part of the comparison. Only the lists are freed, not the
// widgets in them.
GtkMenuItem* Window::MenuItem(const std::string& label) const {
  if (!menubar_) return nullptr;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(menubar_));
  GtkMenuItem* found = nullptr;
  for (GList* t = tops; t && !found; t = t->next) {
    GtkMenuItem* top = GTK_MENU_ITEM(t->data);
    if (label == gtk_menu_item_get_label(top)) found = top;
    GtkWidget* sub = gtk_menu_item_get_submenu(top);
    if (!sub) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
    for (GList* i = items; i && !found; i = i->next)
      if (GTK_IS_MENU_ITEM(i->data) && !GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
        const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
        if (l && label == l) found = GTK_MENU_ITEM(i->data);
      }
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

namespace {

struct AppState {
  WindowOptions opts;
  std::unique_ptr<Window> window;
  int status = 0;
};

void Activate(GtkApplication* app, gpointer data) {
  auto* s = static_cast<AppState*>(data);
  // The application can be activated again; the first window stays the only one.
  if (s->window) return;
  auto w = Window::Create(app, s->opts);
  if (!w) {
    std::fprintf(stderr, "marbulon: couldn't start the window: %s\n", w.error().message().c_str());
    // A signal handler can't return a failure to RunWindow, so it leaves the status here and ends
    // the loop.
    s->status = 101;
    g_application_quit(G_APPLICATION(app));
    return;
  }
  s->window = std::move(*w);
}

}  // namespace

int RunWindow(const std::string& page, const std::string& engine, const std::string& token) {
  int argc = 1;
  char name[] = "marbulon-desktop";
  char* args[] = {name, nullptr};
  char** argv = args;
  // Checked before the application runs, so that a missing display gives this message and status.
  // Only the program's name is passed on, never the real command line.
  if (!gtk_init_check(&argc, &argv)) {
    const char* d = std::getenv("DISPLAY");
    std::fprintf(stderr, "marbulon: couldn't start the window: cannot open display %s\n", d && *d ? d : "(DISPLAY is not set)");
    return 101;
  }
  // Keys go to the page: F10 does not open the menu bar.
  g_object_set(gtk_settings_get_default(), "gtk-menu-bar-accel", "", nullptr);
  g_set_application_name("Marbulon");
  GdkPixbuf* icon = AppIcon(128);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  AppState s;
  s.opts.page = page;
  s.opts.engine = engine;
  s.opts.token = token;
  // Not unique: the port check already refuses a second launch.
  GtkApplication* app = gtk_application_new("app.marbulon.desktop", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(Activate), &s);
  // Returns when the application's last window is gone or after g_application_quit.
  int r = g_application_run(G_APPLICATION(app), 1, argv);
  // The Window is released while the application it was made for still exists.
  s.window.reset();
  g_object_unref(app);
  // Looked at first, because quitting the loop after a failed start can still return 0. Any other
  // nonzero result becomes 101.
  if (s.status) return s.status;
  return r == 0 ? 0 : 101;
}

}  // namespace marbulon::desktop
