// The real window in this process, on an Xvfb of the test's own: pages from
// a loopback server call the bridge, the test evaluates script in them,
// answers the file dialogs and activates the menu items.
#include "desktop/src/main/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/src/main/testdata/xvfb_testkit.h"

namespace marbulon::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives a live GTK window and its WebKit page on the thread that runs the tests, so GTK only
// advances while Spin or a loop of GTK's own turns the main context. main sets up a home folder, a
// fake browser and a display first, since the window and the tests depend on them. A test opens a
// window on a page of its loopback server, then mixes script run through Eval with direct handling
// of the widgets. Start and Result are separate so that a bridge call can stay pending while the
// test answers its dialog; the outcome waits in the page, in window.out.
testing::Xvfb* xvfb = nullptr;
fs::path home;

// Runs the main loop until `done` holds; false after a generous bound, so
// a broken window fails the test instead of hanging it.
bool Spin(const std::function<bool()>& done, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition comes before the clock, so one that already holds returns true without turning
  // the loop. It may itself spin, as the many conditions that call Eval do, so the bound is only
  // looked at between its calls.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // FALSE keeps the iteration from blocking: the condition and the bound are checked again even
    // when no event arrives. The 2 ms sleep then spares the processor while the loop is idle.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// Lives on Eval's stack and is filled by the completion callback. The flag is set last, once
// either the value or the error is in place.
struct EvalState {
  bool done = false;
  std::string value, error;
};

// The JSON of what the async function body returns (awaited), or "error: …".
std::string Eval(WebKitWebView* v, const std::string& body) {
  EvalState st;
  // With the body "return 1" the result is the text 1; a string keeps its JSON quotes, which is
  // why expected values elsewhere look like "\"complete\"". A body without a return gives
  // undefined, which JSON.stringify leaves undefined.
  std::string fn = "return JSON.stringify(await (async () => { " + body + " })());";
  webkit_web_view_call_async_javascript_function(
      v, fn.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<EvalState*>(data);
        GError* err = nullptr;
        JSCValue* val = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (val) {
          // An undefined result would otherwise turn into text by conversion; here it takes the
          // same path as a failed conversion and comes out as "undefined".
          char* t = jsc_value_is_undefined(val) ? nullptr : jsc_value_to_string(val);
          s->value = t ? t : "undefined";
          g_free(t);
          g_object_unref(val);
        } else {
          // The placeholder keeps the error from being empty when no GError was given, since Eval
          // tells success from failure by that.
          s->error = err ? err->message : "?";
          g_clear_error(&err);
        }
        s->done = true;
      },
      &st);
  if (!Spin([&] { return st.done; })) return "error: no answer";
  return st.error.empty() ? st.value : "error: " + st.error;
}

bool Loaded(Window& w) {
  // Script runs only once the view reports no load in progress. The second test then asks the
  // document itself, and an "error: …" answer merely counts as not ready yet.
  return Spin([&] { return !webkit_web_view_is_loading(w.view()) && Eval(w.view(), "return document.readyState") == "\"complete\""; });
}

// The default token holds a double quote on purpose, so every page opened with it exercises the
// escaping. On failure the result is null with the expectation already recorded, so callers assert
// the pointer before using it.
std::unique_ptr<Window> Open(const std::string& page, const std::string& token = "tok\"en", const std::string& engine = "ws://127.0.0.1:1") {
  WindowOptions o;
  o.page = page;
  o.token = token;
  o.engine = engine;
  o.data_dir = (home / "data").string();
  // The tests of closing lean on this half second: a hung page must be given up well within Spin's
  // bound, and the cancelled close waits a full second to get past it.
  o.close_wait_ms = 500;
  auto w = Window::Create(nullptr, o);
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  if (!w) return nullptr;
  EXPECT_TRUE(Loaded(**w));
  return std::move(*w);
}

// The file chooser dialogs on screen (the native dialog's GTK form).
std::vector<GtkFileChooser*> Choosers() {
  // The pointers are borrowed from GTK and hold only while their dialogs exist, so tests fetch
  // them again for each new dialog. Hidden choosers are left out.
  std::vector<GtkFileChooser*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_FILE_CHOOSER(l->data));
  // Only the list is the caller's to free; the windows in it belong to GTK.
  g_list_free(all);
  return out;
}

std::vector<std::string> FilterNames(GtkFileChooser* fc) {
  std::vector<std::string> names;
  GSList* fs_ = gtk_file_chooser_list_filters(fc);
  for (GSList* l = fs_; l; l = l->next) names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
  g_slist_free(fs_);
  return names;
}

// Selects `path` in the chooser, which happens once it has read the folder.
bool Choose(GtkFileChooser* fc, const fs::path& path) {
  gtk_file_chooser_set_filename(fc, path.c_str());
  return Spin([&] {
    // Each call returns a new string, or null while nothing is selected, so it is freed on every
    // round.
    char* f = gtk_file_chooser_get_filename(fc);
    bool same = f && path == f;
    g_free(f);
    return same;
  });
}

// Starts a call in the page whose result lands in window.out[key].
void Start(Window& w, const std::string& key, const std::string& call) {
  Eval(w.view(), "window.out = window.out || {}; (" + call + ").then(v => { window.out['" + key + "'] = {v}; }, e => { window.out['" + key +
                     "'] = {e: String(e.message || e)}; }); return 0");
}

std::string Result(Window& w, const std::string& key) {
  std::string r;
  Spin([&] {
    r = Eval(w.view(), "return (window.out || {})['" + key + "'] || null");
    // A cancelled picker reads {"v":null}, which differs from the bare "null" of a missing entry.
    // An error from Eval also ends the wait and is returned for the caller's comparison to show.
    return r != "null";
  });
  return r;
}

// The inline script records what it sees while the page is still being parsed, which proves the
// bridge was there before it. The two fields serve the menu test.
const char* kBridgePage = R"(<!doctype html><html><body><input id=a value="hello marbulon"><input id=b value="">
<script>window.first = { kind: typeof window.__marbulonDesktop, token: window.__marbulonDesktop && window.__marbulonDesktop.token, cookie: document.cookie };</script>
<iframe src="/frame"></iframe></body></html>)";
// Shares the parent's origin, so it can write its finding into the top page.
const char* kFrame = R"(<!doctype html><script>parent.framed = typeof window.__marbulonDesktop;</script>)";

class WindowTest : public ::testing::Test {
 protected:
  testing::PageServer server;
  void SetUp() override {
    server.Page("/", kBridgePage);
    server.Page("/frame", kFrame);
  }
};

TEST_F(WindowTest, TheBridgeIsThereBeforeThePagesScriptsInTheTopFrameOnlyAndOnEveryLoad) {
  auto w = Open(server.url("/"));
  ASSERT_TRUE(w);
  // One token in two encodings: the quote in tok"en is escaped as \" in the JSON and as %22 in the
  // cookie.
  EXPECT_EQ(Eval(w->view(), "return window.first"), R"({"kind":"object","token":"tok\"en","cookie":"marbulon_token=tok%22en"})");
  // The frame can report later than the top page, so its variable is awaited before it is
  // compared.
  EXPECT_TRUE(Spin([&] { return Eval(w->view(), "return window.framed || null") != "null"; }));
  EXPECT_EQ(Eval(w->view(), "return window.framed"), "\"undefined\"");
  EXPECT_EQ(Eval(w->view(), "return __marbulonDesktop.engine"), "\"ws://127.0.0.1:1\"");
  // Object.keys follows insertion order, so adding, removing or reordering a member of the bridge
  // changes this text.
  EXPECT_EQ(Eval(w->view(), "return Object.keys(__marbulonDesktop)"), R"(["engine","token","pickFolder","pickFile","pickSave","version"])");
  // The page spoils its copy; a reload brings a fresh one.
  Eval(w->view(), "window.__marbulonDesktop = null; return 0");
  webkit_web_view_reload(w->view());
  ASSERT_TRUE(Loaded(*w));
  EXPECT_EQ(Eval(w->view(), "return window.first.kind"), "\"object\"");
  EXPECT_EQ(Eval(w->view(), "return __marbulonDesktop.version()"), "\"0.1.0\"");
}

TEST_F(WindowTest, BadCallsAreRefusedAndOpenNothing) {
  auto w = Open(server.url("/"));
  ASSERT_TRUE(w);
  // Posts to the message handler directly, since the bridge object has no function that would send
  // an unknown command.
  Start(*w, "unknown", "window.webkit.messageHandlers.marbulon.postMessage({ cmd: 'exec', args: {} })");
  EXPECT_EQ(Result(*w, "unknown"), R"({"e":"unknown command \"exec\""})");
  Start(*w, "types", "__marbulonDesktop.pickFile({ title: 5 })");
  EXPECT_EQ(Result(*w, "types"), R"({"e":"title must be text"})");
  Start(*w, "huge", "__marbulonDesktop.pickFile({ title: 'x'.repeat(100000) })");
  EXPECT_THAT(Result(*w, "huge"), HasSubstr("too large"));
  // This one throws before any promise exists, so Start's handlers would never see it; the script
  // catches it and reports the type.
  EXPECT_EQ(Eval(w->view(), "try { __marbulonDesktop.pickFolder(null); return 'no throw'; } catch (e) { return e.constructor.name; }"),
            "\"TypeError\"");
  EXPECT_EQ(w->pending_dialogs(), 0u);
  EXPECT_TRUE(Choosers().empty());
}

TEST_F(WindowTest, PickersBuildTheirDialogsAndAnswerThePathOrNull) {
  auto w = Open(server.url("/"));
  ASSERT_TRUE(w);
  fs::path dir = home / "picked";
  fs::create_directories(dir);
  // The upper-case extension is needed further down, where a filter given as "marbulon" has to
  // accept this file.
  std::ofstream(dir / "song.MARBULON") << "x";

  Start(*w, "folder", "__marbulonDesktop.pickFolder({ title: 'Choose' })");
  ASSERT_TRUE(Spin([] { return Choosers().size() == 1; }));
  GtkFileChooser* fc = Choosers()[0];
  EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_create_folders(fc));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(fc)), "Choose");
  // The selection has to be in place before the response, because accepting answers with whatever
  // the chooser holds at that moment.
  ASSERT_TRUE(Choose(fc, dir));
  gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(Result(*w, "folder"), "{\"v\":\"" + dir.string() + "\"}");

  // Save without filters offers the project filter; an empty list none.
  Start(*w, "save", "__marbulonDesktop.pickSave({ defaultPath: '" + (dir / "new.marbulon").string() + "' })");
  ASSERT_TRUE(Spin([] { return Choosers().size() == 1; }));
  fc = Choosers()[0];
  EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(fc));
  EXPECT_TRUE(gtk_file_chooser_get_create_folders(fc));
  EXPECT_EQ(FilterNames(fc), std::vector<std::string>{"Marbulon project"});
  char* name = gtk_file_chooser_get_current_name(fc);
  EXPECT_STREQ(name, "new.marbulon");
  g_free(name);
  gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(Result(*w, "save"), R"({"v":null})");

  Start(*w, "save2", "__marbulonDesktop.pickSave({ filters: [] })");
  ASSERT_TRUE(Spin([] { return Choosers().size() == 1; }));
  EXPECT_TRUE(FilterNames(Choosers()[0]).empty());
  // GTK sends this response when a dialog is closed from its window frame; the page must get null
  // just as for Cancel.
  gtk_dialog_response(GTK_DIALOG(Choosers()[0]), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(Result(*w, "save2"), R"({"v":null})");

  // Two files at once, each answered by its own dialog; one file each, the
  // filter matching any case.
  Start(*w, "f1", "__marbulonDesktop.pickFile({ title: 'one', filters: [{ name: 'Projects', extensions: ['marbulon'] }] })");
  Start(*w, "f2", "__marbulonDesktop.pickFile({ title: 'two' })");
  ASSERT_TRUE(Spin([] { return Choosers().size() == 2; }));
  EXPECT_EQ(w->pending_dialogs(), 2u);
  // The loop walks a copy of the list, so answering one dialog does not disturb it. The order of
  // the toplevels is not relied on: the title tells which call a dialog belongs to.
  for (GtkFileChooser* c : Choosers()) {
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(c));
    EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = gtk_window_get_title(GTK_WINDOW(c));
    if (title == "one") {
      ASSERT_EQ(FilterNames(c), std::vector<std::string>{"Projects"});
      GtkFileFilterInfo info{};
      // Tells GTK which fields of the struct are filled in; the filter is tried on the name alone,
      // without a file behind it.
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = "song.MARBULON";
      EXPECT_TRUE(gtk_file_filter_filter(gtk_file_chooser_get_filter(c), &info));
      info.display_name = "song.mid";
      EXPECT_FALSE(gtk_file_filter_filter(gtk_file_chooser_get_filter(c), &info));
      ASSERT_TRUE(Choose(c, dir / "song.MARBULON"));
      gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
    } else {
      EXPECT_TRUE(FilterNames(c).empty()) << "all files";
      gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
    }
  }
  EXPECT_EQ(Result(*w, "f1"), "{\"v\":\"" + (dir / "song.MARBULON").string() + "\"}");
  EXPECT_EQ(Result(*w, "f2"), R"({"v":null})");
  EXPECT_EQ(w->pending_dialogs(), 0u);
}

TEST_F(WindowTest, ADialogPendingAtCloseIsDropped) {
  auto w = Open(server.url("/"));
  ASSERT_TRUE(w);
  Start(*w, "p", "__marbulonDesktop.pickFolder()");
  ASSERT_TRUE(Spin([] { return Choosers().size() == 1; }));
  w->RequestClose();
  ASSERT_TRUE(Spin([&] { return w->closed(); }));
  // The call's answer is never read, as its page is gone with the window; what counts is that no
  // chooser stays on screen.
  EXPECT_TRUE(Spin([] { return Choosers().empty(); }));
}

TEST_F(WindowTest, PagesNotOn127001MayNotCallTheNativeServices) {
  // Launched on localhost: the page gets its token, but no dialog opens.
  auto w = Open(server.url("/", "localhost"), "t");
  ASSERT_TRUE(w);
  EXPECT_EQ(Eval(w->view(), "return window.first.token"), "\"t\"");
  Start(*w, "p", "__marbulonDesktop.pickFolder()");
  EXPECT_EQ(Result(*w, "p"), R"({"e":"this page may not use the desktop bridge"})");
  Start(*w, "v", "__marbulonDesktop.version()");
  EXPECT_EQ(Result(*w, "v"), R"({"e":"this page may not use the desktop bridge"})");
  EXPECT_TRUE(Choosers().empty());
}

TEST_F(WindowTest, LinksToAnotherOriginGoToTheUsersBrowser) {
  auto w = Open(server.url("/"));
  ASSERT_TRUE(w);
  fs::path seen = home / "browser-seen";
  // The fake browser appends to this file, so a line left from earlier would be taken for this
  // test's address.
  fs::remove(seen);
  // A different host name makes a different origin, while the request would still reach this
  // server and show in its log if the view loaded it.
  std::string other = server.url("/elsewhere?x=1", "localhost");
  Eval(w->view(), "location.href = '" + other + "'; return 0");
  // The shell creates the file before printf writes to it, so existence alone could be seen too
  // early.
  EXPECT_TRUE(Spin([&] { return fs::exists(seen) && fs::file_size(seen) > 0; }));
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, other);
  // New windows, even of the page's own origin, are not opened here. (The
  // page may open windows without a click for this test.)
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w->view()), TRUE);
  Eval(w->view(), "window.open('" + server.url("/popup") + "'); return 0");
  // The second address is appended below the first, so the whole file is searched, not its first
  // line.
  EXPECT_TRUE(Spin([&] {
    std::ifstream again(seen);
    std::stringstream ss;
    ss << again.rdbuf();
    return ss.str().find("/popup") != std::string::npos;
  }));
  // The window stays on its page; the other server never saw the request.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(w->view())), server.url("/"));
  for (const auto& r : server.requests()) EXPECT_THAT(r, ::testing::Not(HasSubstr("/elsewhere")));
}

TEST_F(WindowTest, SizeAndMinimumSize) {
  auto w = Open(server.url("/"));
  ASSERT_TRUE(w);
  // GTK reports a width of 1 until the first layout, so the sizes are read only after that.
  ASSERT_TRUE(Spin([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(w->view())) > 1; }));
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(w->view())), 1440);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(w->view())), 900);
  EXPECT_EQ(Eval(w->view(), "return [innerWidth, innerHeight]"), "[1440,900]");
  int mw = 0, mh = 0;
  // The minimum is set as a size request on the view, so it bounds the page area and not the outer
  // window.
  gtk_widget_get_size_request(GTK_WIDGET(w->view()), &mw, &mh);
  EXPECT_EQ(mw, 960);
  EXPECT_EQ(mh, 600);
  EXPECT_STREQ(gtk_window_get_title(w->window()), "Marbulon");
}

TEST_F(WindowTest, TheMenuHasItsItemsAndEditsThePagesFields) {
  auto w = Open(server.url("/"));
  ASSERT_TRUE(w);
  std::vector<std::string> tops, all;
  GList* bar = gtk_container_get_children(GTK_CONTAINER(w->menubar()));
  for (GList* t = bar; t; t = t->next) {
    tops.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
    // The underscores mark the mnemonic letters and are part of the label; MenuItem is asked for
    // items by these same texts.
    for (GList* i = items; i; i = i->next)
      all.push_back(GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    g_list_free(items);
  }
  g_list_free(bar);
  EXPECT_EQ(tops, (std::vector<std::string>{"Marbulon", "Edit", "Window"}));
  EXPECT_EQ(all, (std::vector<std::string>{"_About", "-", "_Hide", "Hide Others", "-", "_Quit", "Cu_t", "_Copy", "_Paste", "Select _All",
                                           "_Minimize", "Toggle Full Screen", "Close"}));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(w->MenuItem("_Hide"))));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(w->MenuItem("Hide Others"))));

  auto activate = [&](const char* label) { gtk_menu_item_activate(w->MenuItem(label)); };
  // The edit items act on the focused field, so focus moves to the source before selecting and to
  // the target before pasting.
  Eval(w->view(), "document.getElementById('a').focus(); return 0");
  activate("Select _All");
  activate("_Copy");
  Eval(w->view(), "document.getElementById('b').focus(); return 0");
  activate("_Paste");
  // The commands reach the page's process asynchronously, so the field is polled rather than read
  // once.
  EXPECT_TRUE(Spin([&] { return Eval(w->view(), "return document.getElementById('b').value") == "\"hello marbulon\""; }, 20));
  // Cut empties the field it cuts from; Paste puts it back elsewhere.
  Eval(w->view(), "document.getElementById('a').value = 'cut me'; document.getElementById('a').focus(); return 0");
  activate("Select _All");
  activate("Cu_t");
  EXPECT_TRUE(Spin([&] { return Eval(w->view(), "return document.getElementById('a').value") == "\"\""; }, 20));
  // The field still holds "hello marbulon" from the first paste; without clearing it the pasted
  // text would join that and never equal "cut me".
  Eval(w->view(), "const b = document.getElementById('b'); b.value = ''; b.focus(); return 0");
  activate("_Paste");
  EXPECT_TRUE(Spin([&] { return Eval(w->view(), "return document.getElementById('b').value") == "\"cut me\""; }, 20));
}

// Answers the shell's question the moment it shows.
struct Answerer {
  int response;
  bool seen = false;
  std::string text;
  guint id = 0;
  explicit Answerer(int r) : response(r) {
    id = g_timeout_add(20, [](gpointer d) -> gboolean {
      auto* a = static_cast<Answerer*>(d);
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
          gchar* t = nullptr;
          g_object_get(l->data, "text", &t, nullptr);
          // The text is copied and the flag set before the response goes out, since a dialog may
          // be destroyed in answer to it.
          a->text = t ? t : "";
          g_free(t);
          a->seen = true;
          gtk_dialog_response(GTK_DIALOG(l->data), a->response);
        }
      g_list_free(all);
      // Keeps the timer alive after an answer, so the id is still valid when the destructor
      // removes it.
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~Answerer() { g_source_remove(id); }
};

TEST_F(WindowTest, ClosingAsksOnlyWhenThePageObjects) {
  server.Page("/plain", "<!doctype html><p>nothing to lose</p>");
  server.Page("/object", R"(<!doctype html><input id=f><script>
    addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });</script>)");
  {
    auto w = Open(server.url("/plain"));
    ASSERT_TRUE(w);
    Answerer a(GTK_RESPONSE_CANCEL);
    w->RequestClose();
    ASSERT_TRUE(Spin([&] { return w->closed(); }));
    // The answerer ran all through the closing, so an unset flag means no question was visible at
    // any of its ticks.
    EXPECT_FALSE(a.seen);
  }
  {
    auto w = Open(server.url("/object"));
    ASSERT_TRUE(w);
    // The page counts as used only after a real gesture.
    gtk_widget_grab_focus(GTK_WIDGET(w->view()));
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w->view()))));
    ev->key.keyval = GDK_KEY_a;
    ev->key.hardware_keycode = 38;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    // The field takes focus before the key is sent, so that the typed letter lands in it.
    Eval(w->view(), "document.getElementById('f').focus(); return 0");
    gtk_main_do_event(ev);
    ev->type = GDK_KEY_RELEASE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    // Seeing the letter shows that the page has received the key press, which travels to its
    // process asynchronously.
    Spin([&] { return Eval(w->view(), "return document.getElementById('f').value") == "\"a\""; }, 10);
    {
      // The inner scope ends this answerer before the accepting one starts; with both timers alive
      // either could answer the second question.
      Answerer a(GTK_RESPONSE_CANCEL);
      w->RequestClose();
      ASSERT_TRUE(Spin([&] { return a.seen; }));
      EXPECT_EQ(a.text, "Quit Marbulon? A project that isn't saved will be lost.");
      // Cancel: the window and its page stay, past the hung-page limit.
      Spin([] { return false; }, 1);
      // The loop has just turned for 1 s, twice the 500 ms close wait, so a close still running on
      // that limit would have happened by now.
      EXPECT_FALSE(w->closed());
      EXPECT_EQ(Eval(w->view(), "return 1"), "1");
    }
    Answerer q(GTK_RESPONSE_ACCEPT);
    w->RequestClose();
    ASSERT_TRUE(Spin([&] { return w->closed(); }));
    EXPECT_TRUE(q.seen);
  }
}

TEST_F(WindowTest, ADeadOrHungPageNeverKeepsTheWindowOpen) {
  server.Page("/hang", "<!doctype html><p>busy</p>");
  {
    auto w = Open(server.url("/hang"));
    ASSERT_TRUE(w);
    // With its process gone the page can no longer say whether it objects, so closing cannot
    // depend on its reply.
    webkit_web_view_terminate_web_process(w->view());
    w->RequestClose();
    ASSERT_TRUE(Spin([&] { return w->closed(); }));
  }
  {
    auto w = Open(server.url("/hang"));
    ASSERT_TRUE(w);
    // Sent without a callback because the script never returns; through Eval the test would wait
    // out the whole bound. The listener is added before the endless loop, so the page has an
    // objection it can never deliver.
    webkit_web_view_evaluate_javascript(w->view(), "addEventListener('beforeunload', (e) => e.preventDefault()); for (;;) {}", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    w->RequestClose();
    ASSERT_TRUE(Spin([&] { return w->closed(); }));
  }
}

}  // namespace
}  // namespace marbulon::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  using namespace marbulon::desktop;
  // Set before the tests run, because Open and several tests build their paths from it.
  home = marbulon::desktop::testing::MakeTestHome("desktop-window");
  fs::create_directories(home / "share" / "applications");
  // A browser of the test's own, the handler for web addresses.
  {
    // The block closes the stream, so the script is completely written before anything can run it.
    std::ofstream b(home / "browser");
    // Writes its first argument as one line at the end of browser-seen, so several opened
    // addresses stay in order.
    b << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "browser-seen").string() << "'\n";
  }
  fs::permissions(home / "browser", fs::perms::owner_all);
  // The %u in the Exec line is where the opened address goes, which makes it the script's $1.
  std::ofstream(home / "share" / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << (home / "browser").string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  // A file stream creates no folders, so the config folder has to exist in the test home by this
  // point.
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n";
  // The test's folder comes first so its desktop entry is found, and the system folders stay for
  // the data GTK needs. GLib keeps the list once read, so it is set before GTK starts.
  setenv("XDG_DATA_DIRS", ((home / "share").string() + ":/usr/local/share:/usr/share").c_str(), 1);
  marbulon::desktop::testing::SetSoftwareRendering();
  marbulon::desktop::testing::Xvfb x;
  if (!x.Start()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  xvfb = &x;
  // gtk_init_check opens the display named here, so the server has to be up and the variable set
  // before that call.
  setenv("DISPLAY", x.display.c_str(), 1);
  // Unlike gtk_init, this form returns on failure instead of ending the process, which leaves the
  // chance to stop the X server.
  if (!gtk_init_check(&argc, &argv)) {
    x.Stop();
    std::fprintf(stderr, "no display %s\n", x.display.c_str());
    return 1;
  }
  // The result is kept so that the server is stopped and the home removed before it becomes the
  // exit code.
  int r = RUN_ALL_TESTS();
  x.Stop();
  fs::remove_all(home);
  return r;
}
