// The window "main" on WebKitGTK: an undecorated GTK window holding one web view on the bridge's URL.
// Requests from other threads run on the GTK main thread; the caller waits for their result.
#ifdef ZEMBRA_HAVE_WEBKIT

#include "ui_host/window_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "ui_host/acl.h"

namespace zembra::ui_host {

using nlohmann::json;

namespace {

// What the web views of the program may load: the bridge's origin. A new window on that origin (a popup
// the page opens, "about:blank" that it writes into) opens as a window of ours under the same rules;
// a link to anything else goes to the desktop's default handler when the shell's open rule admits it,
// and is dropped otherwise. Shared by the main view and every popup.
struct ViewRules : std::enable_shared_from_this<ViewRules> {
  std::string origin;                                      // "http://127.0.0.1:<port>"
  std::function<void(const std::string&)> open_outside;    // the default browser; may be empty

  bool same_origin(std::string_view u) const {
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
  }
  // A new window whose document comes from the page itself.
  bool own_window(std::string_view u) const { return same_origin(u) || u.empty() || u == "about:blank"; }
  // Both the missing opener and a target that the open rule refuses end here with a log line,
  // which leaves the address out.
  void hand_outside(std::string_view u) const {
    if (!open_outside || !shell_open_target_allowed(u)) {
      log::info("ui_host", "[window] a link outside the UI was not opened");
      return;
    }
    open_outside(std::string(u));
  }
};

// The view points into the request held by `action`, so it must not be kept beyond the handler. A
// missing address becomes "", which own_window() accepts and same_origin() does not.
std::string_view action_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

// The view stays on the bridge's origin. A link the user follows elsewhere (in place or into a new
// window) goes to the default browser through the open rule; every other outside load is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer rules_ptr) {
  const auto* rules = static_cast<const ViewRules*>(rules_ptr);
  // FALSE leaves a decision to WebKit's default handling; this includes the response decisions,
  // which are not judged here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string_view u = action_uri(action);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // The two kinds differ in what counts as ours: an empty address is fine for a new window, but a
  // navigation in place has to be on the origin.
  if (new_window ? rules->own_window(u) : rules->same_origin(u)) return FALSE;
  if (!new_window && u == "about:blank") return FALSE;  // a popup's first, empty document
  // A page script that navigates away without a user gesture is refused silently, so it cannot
  // make the desktop open addresses by itself.
  if (new_window || webkit_navigation_action_is_user_gesture(action)) rules->hand_outside(u);
  // Ignoring the decision stops the load, and TRUE tells WebKit that it has been dealt with. The
  // view keeps showing its present page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void attach_rules(WebKitWebView* view, const std::shared_ptr<ViewRules>& rules);

// A popup's view is shown in a window of its own once the page has set it up ("ready-to-show").
void show_popup(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(props, &geometry);
  // A page that asked for no size reports 0, and each side falls back on its own: a popup with
  // only a width of 500 opens at 500 x 900.
  gtk_window_set_default_size(GTK_WINDOW(window), geometry.width > 0 ? geometry.width : 800,
                              geometry.height > 0 ? geometry.height : 900);
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(window), title && *title ? title : "ZEMBRA OS");
  // The page usually sets its title after the window is up, so the window follows later changes.
  // An empty title leaves the last one standing.
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                     const char* t = webkit_web_view_get_title(v);
                     if (t && *t) gtk_window_set_title(GTK_WINDOW(w), t);
                   }),
                   window);
  // window.close() from the page closes the popup's window.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// A new window the page asks for (window.open, a link with a target): on the UI's origin it is a view
// related to the opener (same web process, settings and session), under the same rules.
GtkWidget* create_popup(WebKitWebView* opener, WebKitNavigationAction* action, gpointer rules_ptr) {
  const auto* rules = static_cast<const ViewRules*>(rules_ptr);
  const std::string_view u = action_uri(action);
  if (!rules->own_window(u)) {
    rules->hand_outside(u);
    // With nullptr WebKit gets no view, so nothing opens inside the program.
    return nullptr;
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
  // The rules are attached before the view is returned to WebKit, so the popup's first navigation
  // is already judged by them. The same object is shared, not copied, which is why a popup of a
  // popup is bound too.
  attach_rules(view, std::const_pointer_cast<ViewRules>(rules->shared_from_this()));
  // The view has no window yet; WebKit sends this signal when size and other window properties are
  // known, and show_popup() reads them then.
  g_signal_connect(view, "ready-to-show", G_CALLBACK(&show_popup), nullptr);
  return GTK_WIDGET(view);
}

void attach_rules(WebKitWebView* view, const std::shared_ptr<ViewRules>& rules) {
  // The view keeps the rules alive for as long as it exists.
  auto* kept = new std::shared_ptr<ViewRules>(rules);
  // The handlers below receive only the raw pointer. This boxed shared_ptr is what keeps it valid,
  // and GObject deletes the box when the view is finalized or the key is set again.
  g_object_set_data_full(G_OBJECT(view), "zembra-view-rules", kept,
                         [](gpointer p) { delete static_cast<std::shared_ptr<ViewRules>*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), rules.get());
  g_signal_connect(view, "create", G_CALLBACK(&create_popup), rules.get());
}

// The live processes below this one whose name begins with "WebKit", whether WebKit started them
// directly or inside its sandbox. One that has ended and is not reaped yet writes nothing: not counted.
std::vector<pid_t> web_processes() {
  // All processes are collected first, since a child may be listed before its parent and the walk
  // upwards needs the parents of both.
  struct Entry {
    pid_t parent = 0;
    bool webkit = false;
  };
  std::map<pid_t, Entry> all;
  std::error_code ec;
  // The error-code forms keep the scan from throwing when /proc cannot be read; the result then
  // holds what was collected up to that point.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // "<pid> (<name>) <state> <parent> …"; the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    // In "812 (WebKitWebProces) S 640 ..." the closing parenthesis is at index 20, the state at 22
    // and the parent's number starts at 24. Shorter lines are skipped so that these offsets stay
    // inside the string.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    Entry e;
    e.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    e.webkit = std::string_view(stat).substr(open + 1, close - open - 1).starts_with("WebKit");
    all.emplace(static_cast<pid_t>(std::atol(name.c_str())), e);
  }
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  for (const auto& [pid, e] : all) {
    if (!e.webkit) continue;
    // Climbs from parent to parent until it meets this process. With self 640, a sandbox process
    // 700 below it and a WebKit process 812 below that, the steps are 700, then 640: found.
    // Reaching process 1 or a parent that is not in the map ends the climb without a match.
    for (pid_t up = e.parent; up > 1;) {
      if (up == self) {
        found.push_back(pid);
        break;
      }
      const auto parent = all.find(up);
      if (parent == all.end()) break;
      up = parent->second.parent;
    }
  }
  return found;
}

class GtkLoop final : public EventLoop {
 public:
  // The constructing thread is taken as the loop's thread, so the object has to be made on the
  // thread that later calls run(). Otherwise on_loop_thread() answers wrongly and on_main() would
  // touch GTK from the wrong thread.
  GtkLoop() : thread_(std::this_thread::get_id()) {}
  void post(std::function<void()> task) override {
    // The task is boxed on the heap because GLib carries a plain pointer. The destroy function
    // frees the box, whether the task has run or its source is dropped unrun.
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void run() override { gtk_main(); }
  void quit() override {
    // Posted so that any thread may call it. The level check covers a quit that arrives when no
    // gtk_main is running, where gtk_main_quit would be an error.
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  bool on_loop_thread() const override { return std::this_thread::get_id() == thread_; }

 private:
  std::thread::id thread_;
};

// GTK objects and the press fields are used on the loop's thread only, so there is no mutex; calls
// from elsewhere go through on_main(). The object must be held by a shared_ptr, since on_main()
// takes a weak reference to it.
class GtkMainWindow final : public Window, public std::enable_shared_from_this<GtkMainWindow> {
 public:
  GtkMainWindow(const app_config::WindowConfig& cfg, EventLoop& loop, WindowEventListener listener,
                std::function<void()> on_gone, std::function<void(const std::string&)> open_outside)
      : label_(cfg.label), loop_(loop), listener_(std::move(listener)), on_gone_(std::move(on_gone)) {
    rules_->open_outside = std::move(open_outside);
  }

  // Must run on the loop's thread, once, before any request; until then window_ is null and
  // requests fail as if the window were closed.
  void create(const app_config::WindowConfig& cfg, const std::uint8_t* icon, int icon_size, const std::string& url,
              const std::filesystem::path& data_dir) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, cfg.title.c_str());
    gtk_window_set_default_size(window_, cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, cfg.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(window_, cfg.resizable ? TRUE : FALSE);
    gtk_window_set_deletable(window_, cfg.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(window_, cfg.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window_, cfg.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(window_, cfg.focusable ? TRUE : FALSE);
    // The RGBA visual has to be set before the window is realized, so this comes well before the
    // window is shown. Without such a visual or a compositor the window keeps its normal visual.
    if (cfg.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
      }
    }
    if (icon != nullptr) {
      // The pixbuf borrows the pixels without copying them, so the icon buffer has to stay alive
      // as long as GTK uses it. A row is four bytes per pixel: 128 bytes for a 32 pixel icon.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon, GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
                                                   icon_size * 4, nullptr, nullptr);
      gtk_window_set_icon(window_, pixbuf);
      g_object_unref(pixbuf);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive unheard. The name after
    // "::" must match the registered one; the page posts through
    // window.webkit.messageHandlers.zembra.
    g_signal_connect(content, "script-message-received::zembra", G_CALLBACK(&GtkMainWindow::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "zembra");
    // The view's website data (local and session storage, IndexedDB, cookies, caches) lives in the
    // program's own folder, where erasing all data finds it; not in WebKit's per-user default.
    WebKitWebContext* context = nullptr;
    if (!data_dir.empty()) {
      const std::string base = data_dir.string(), cache = (data_dir / "cache").string();
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    }
    // Both properties can be given only at construction, which is why the manager and the context
    // are prepared first. The view takes its own references, so the ones held here are dropped
    // right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                         context ? context : webkit_web_context_get_default(), nullptr));
    if (context) g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, cfg.javascript_enabled ? TRUE : FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Scripts may open a window only in answer to a user action; a popup on load is blocked before
    // create_popup() is asked.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The web view paints its own background over the window, so a transparent window needs this
    // one cleared as well.
    if (cfg.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkMainWindow::on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkMainWindow::on_button_release), this);
    attach_rules(view_, rules_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // The handlers get `this` without a reference, so this object has to live until the GTK window
    // is destroyed.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkMainWindow::on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkMainWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkMainWindow::on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkMainWindow::on_state), this);

    rules_->origin = url.substr(0, url.find('/', url.find("://") + 3));
    webkit_web_view_load_uri(view_, url.c_str());
    if (cfg.maximized) gtk_window_maximize(window_);
    if (cfg.visible) gtk_widget_show_all(GTK_WIDGET(window_));
    if (cfg.focus) gtk_window_present(window_);
  }

  std::string label() const override { return label_; }

  Result<void> set_focus() override { return on_main([](GtkWindow* w) { gtk_window_present(w); }); }
  Result<void> unminimize() override { return on_main([](GtkWindow* w) { gtk_window_deiconify(w); }); }
  Result<void> minimize() override { return on_main([](GtkWindow* w) { gtk_window_iconify(w); }); }
  Result<void> maximize() override { return on_main([](GtkWindow* w) { gtk_window_maximize(w); }); }
  Result<void> toggle_maximize() override {
    // Reading the state and changing it happen in one task on the loop's thread, so two toggles
    // cannot both act on the same old state.
    return on_main([](GtkWindow* w) {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    });
  }
  Result<void> show() override { return on_main([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); }); }
  Result<void> hide() override { return on_main([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
  // Takes the same way as the window manager's close button: on_delete() reports CloseRequested,
  // then the window is destroyed and on_destroy() follows.
  Result<void> close() override { return on_main([](GtkWindow* w) { gtk_window_close(w); }); }
  bool end(std::chrono::milliseconds limit) override {
    // The deadline is fixed before the windows are destroyed, so that work counts too: with a
    // limit of 3000 ms and 200 ms spent, 2800 ms are left for the processes. An overrun gives 0,
    // which still checks once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    (void)on_main([this](GtkWindow*) {
      // Cleared before the destroy calls, since on_destroy() runs inside them and would call it.
      // The listener still receives Destroyed.
      on_gone_ = nullptr;
      // Every window of ours goes: this one and the popups its page opened (their views share its web
      // processes). Held while they go, since one window's end can take another (a dialog) with it.
      GList* windows = gtk_window_list_toplevels();
      g_list_foreach(windows, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
      for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
      g_list_free_full(windows, g_object_unref);
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return wait_for_web_processes(std::max(left, std::chrono::milliseconds(0)));
  }
  Result<void> start_move() override {
    return on_main([this](GtkWindow* w) {
      // No button is held any more, so there is nothing to drag with. The request still counts as
      // a success.
      if (press_button_ == 0) return;
      gtk_window_begin_move_drag(w, static_cast<gint>(press_button_), static_cast<gint>(press_x_),
                                 static_cast<gint>(press_y_), press_time_);
    });
  }

  Result<json> query(std::string_view what) override {
    json out;
    bool known = true;
    // The lambda may write to these locals by reference because on_main() returns only after it
    // has run or has been turned down.
    auto r = on_main([&](GtkWindow* w) {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      // A window that is not realized has no GdkWindow; its state is then 0, so it is neither
      // minimized, fullscreen nor kept above.
      GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      // GTK gives sizes and positions in logical units, and the answers below are multiplied into
      // device pixels: 1200 x 800 at scale 2 becomes 2400 x 1600. Inner and outer values come from
      // the same calls and are equal.
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(w, &x, &y);
      gtk_window_get_size(w, &width, &height);
      if (what == "is_maximized") out = gtk_window_is_maximized(w) != FALSE;
      else if (what == "is_minimized") out = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      else if (what == "is_fullscreen") out = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      else if (what == "is_focused") out = gtk_window_is_active(w) != FALSE;
      else if (what == "is_visible") out = gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE;
      else if (what == "is_decorated") out = gtk_window_get_decorated(w) != FALSE;
      else if (what == "is_resizable") out = gtk_window_get_resizable(w) != FALSE;
      else if (what == "is_closable") out = gtk_window_get_deletable(w) != FALSE;
      else if (what == "is_maximizable" || what == "is_minimizable" || what == "is_enabled") out = true;
      else if (what == "is_always_on_top") out = (state & GDK_WINDOW_STATE_ABOVE) != 0;
      else if (what == "title") out = std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
      else if (what == "scale_factor") out = scale;
      else if (what == "inner_size" || what == "outer_size") out = {{"width", width * scale}, {"height", height * scale}};
      else if (what == "inner_position" || what == "outer_position") out = {{"x", x * scale}, {"y", y * scale}};
      else if (what == "theme") out = "dark";
      else known = false;
    });
    if (!r) return std::unexpected(r.error());
    if (!known) return fail("");  // the bridge answers "Command {} not found"
    return out;
  }

  Result<json> dialog(std::string_view kind, const json& options) override {
    json out;
    // The dialog runs a nested main loop, so the window goes on working while the calling thread
    // waits here until the user has answered.
    auto r = on_main([&](GtkWindow* w) { out = run_dialog(w, kind, options); });
    if (!r) return std::unexpected(r.error());
    return out;
  }

 private:
  // Runs `f` with the live GTK window on the loop's thread and returns when it is done; a
  // destroyed window gives an error and `f` is not called.
  template <class F>
  Result<void> on_main(F&& f) {
    // On the loop's own thread the call is made directly: waiting for a posted task there would
    // block the very thread that has to run it.
    if (loop_.on_loop_thread()) {
      if (window_ == nullptr) return fail("window is closed");
      f(window_);
      return {};
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    // The task holds the window weakly, so it does not prolong its life, and a window gone by the
    // time the task runs is reported as closed. `f` can be captured by reference since its caller
    // waits below.
    std::weak_ptr<GtkMainWindow> weak = weak_from_this();
    loop_.post([weak, done, &f] {
      auto self = weak.lock();
      if (!self || self->window_ == nullptr) {
        done->set_value(false);
        return;
      }
      f(self->window_);
      done->set_value(true);
    });
    if (!future.get()) return fail("window is closed");
    return {};
  }

  static json run_dialog(GtkWindow* parent, std::string_view kind, const json& o) {
    // An option that is missing or of another type gives the fallback, so odd input from the page
    // does not throw here.
    auto text = [&](const char* key, const char* fallback) {
      return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string(fallback);
    };
    auto flag = [&](const char* key) { return o.contains(key) && o[key].is_boolean() && o[key].get<bool>(); };
    if (kind == "message") {
      // The text goes in through "%s" so that a percent sign in it is shown and not read as a
      // format.
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            text("message", "").c_str());
      gtk_window_set_title(GTK_WINDOW(d), text("title", "ZEMBRA OS").c_str());
      gtk_dialog_add_button(GTK_DIALOG(d), text("cancelLabel", "Cancel").c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), text("okLabel", "OK").c_str(), GTK_RESPONSE_OK);
      int response = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      // Escape or closing the dialog gives another response than OK and therefore counts as false,
      // like Cancel.
      return response == GTK_RESPONSE_OK;
    }
    // Every kind other than "message" and "save" opens the file chooser for opening. For a save,
    // "directory" and "multiple" have no effect.
    const bool save = kind == "save";
    const bool directory = flag("directory");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(text("title", save ? "Save" : "Open").c_str(), parent,
                                                                action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, !save && flag("multiple") ? TRUE : FALSE);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // A save takes only the last part as the suggested name, "report.pdf" from "/tmp/report.pdf";
    // an open takes the whole path as the folder to start in.
    if (std::string p = text("defaultPath", ""); !p.empty()) {
      if (save) gtk_file_chooser_set_current_name(fc, g_path_get_basename(p.c_str()));
      else gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
    if (o.contains("filters") && o["filters"].is_array()) {
      for (const auto& f : o["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& ext : f["extensions"]) {
            // Extensions come without a dot: "pdf" becomes the pattern "*.pdf".
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    // Stays null when the user cancels, which the UI can tell from an empty selection.
    json out = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(fc);
      json list = json::array();
      for (GSList* it = files; it != nullptr; it = it->next) {
        // The JSON list copies the path before the string is freed; g_slist_free() below releases
        // only the list cells.
        list.push_back(static_cast<const char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      // With "multiple" the answer is an array even for one file; otherwise it is the plain path.
      if (!save && flag("multiple")) out = list;
      else if (!list.empty()) out = list.front();
    }
    g_object_unref(chooser);
    return out;
  }

  void fire(WindowEvent e) {
    if (listener_) listener_(*this, e);
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    // A double click also sends a GDK_2BUTTON_PRESS event, which is left out; only real presses
    // are remembered. Root coordinates are kept because the move request needs screen positions.
    if (ev->type == GDK_BUTTON_PRESS) {
      self->press_button_ = ev->button;
      self->press_x_ = ev->x_root;
      self->press_y_ = ev->y_root;
      self->press_time_ = ev->time;
    }
    return FALSE;  // the page still gets the press
  }
  // The page asks for a move after it has seen the press; a click that is already over by then (released
  // before the request arrives) starts no move, or the window would follow the pointer with no button held.
  static gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    if (ev->button == self->press_button_) self->press_button_ = 0;
    return FALSE;  // the page still gets the release
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(value)) return;
    JSCValue* kind = jsc_value_object_get_property(value, "kind");
    char* text = jsc_value_to_string(kind);
    // The same move as start_move(), but asked for by the page's script message and handled
    // directly on this thread. A missing "kind" reads as "undefined" and matches nothing.
    if (text != nullptr && std::string_view(text) == "start-move" && self->window_ != nullptr &&
        self->press_button_ != 0) {
      gtk_window_begin_move_drag(self->window_, static_cast<gint>(self->press_button_),
                                 static_cast<gint>(self->press_x_), static_cast<gint>(self->press_y_),
                                 self->press_time_);
    }
    g_free(text);
    // The property value belongs to us and is released, while `value` belongs to the message
    // result and is not.
    g_object_unref(kind);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkMainWindow*>(self_ptr)->fire(WindowEvent::CloseRequested);
    return FALSE;  // the close goes on: the window is destroyed
  }
  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    // The pointers are cleared before anyone is told, so a listener that calls back into this
    // window gets "window is closed" and does not reach a dying widget. on_gone_ comes last, after
    // the listener has seen Destroyed.
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->fire(WindowEvent::Destroyed);
    if (self->on_gone_) self->on_gone_();
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkMainWindow*>(self_ptr)->fire(WindowEvent::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkMainWindow*>(self_ptr)->fire(WindowEvent::Unfocused);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self_ptr) {
    // Stands for any change of the window state, such as maximizing or minimizing, and does not
    // say which one.
    static_cast<GtkMainWindow*>(self_ptr)->fire(WindowEvent::Resized);
    return FALSE;
  }

  std::string label_;
  // Only referenced, so the loop has to outlive the window.
  EventLoop& loop_;
  WindowEventListener listener_;
  std::function<void()> on_gone_;
  // Null before create() and after on_destroy(); on_main() relies on this to tell whether the
  // window is there.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Shared with the views, since a popup may outlive the main window's view and still needs its
  // rules.
  std::shared_ptr<ViewRules> rules_ = std::make_shared<ViewRules>();
  // The button of the last press while it is held, 0 when none is. The position and time below
  // have meaning only while this is not 0.
  guint press_button_ = 0;
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

}  // namespace

// Looks every 20 ms and answers true as soon as no web process is left. The processes are checked
// before the clock, so a limit of 0 still gives true when they are already gone.
bool wait_for_web_processes(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // WebKit ends its processes from the main context: when no loop runs it any more, the wait does.
  const bool run_context = g_main_context_acquire(nullptr) != FALSE;
  bool ended = true;
  while (!web_processes().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ended = false;
      break;
    }
    // Handles all pending events without blocking. If another thread owns the context, its loop
    // does this work and only the sleep remains here.
    if (run_context)
      while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (run_context) g_main_context_release(nullptr);
  return ended;
}

std::unique_ptr<EventLoop> make_gtk_loop() {
  // Unlike gtk_init(), this returns when there is no display and does not end the process. The
  // nullptr tells the caller to go on without a window.
  if (!gtk_init_check(nullptr, nullptr)) {
    log::warn("ui_host", "[window] no display could be opened; serving the UI without a window");
    return nullptr;
  }
  return std::make_unique<GtkLoop>();
}

std::shared_ptr<Window> create_gtk_window(const app_config::WindowConfig& config, const std::uint8_t* icon_rgba,
                                          int icon_size, const std::string& url, EventLoop& loop,
                                          WindowEventListener listener, std::function<void()> on_gone,
                                          const std::filesystem::path& data_dir,
                                          std::function<void(const std::string&)> open_outside) {
  // Built in two steps: the constructor stores the callbacks, then create() makes the GTK objects
  // once a shared_ptr owns the window.
  auto window = std::make_shared<GtkMainWindow>(config, loop, std::move(listener), std::move(on_gone),
                                                std::move(open_outside));
  window->create(config, icon_rgba, icon_size, url, data_dir);
  return window;
}

}  // namespace zembra::ui_host

#endif  // ZEMBRA_HAVE_WEBKIT
