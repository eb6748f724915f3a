#include "quorvane/shell/application.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "quorvane/shell/bridge.hpp"

namespace quorvane::shell {

namespace {

constexpr std::string_view app_scheme = "app";
// Custom schemes need a host for the page to get a real origin (and not an opaque one that would
// make its own module script cross-origin).
constexpr std::string_view app_root = "app://localhost/";
constexpr int setup_failure_status = 101;

template <class T>
struct GObjectUnref {
    void operator()(T* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

}  // namespace

struct Application::State {
    ShellContext context;
    LaunchOptions options;
    BridgePolicy policy;
    CommandHandler handler;
    SetupHook setup;

    WebKitWebContext* web_context = nullptr;  // owned
    GtkWidget* window = nullptr;              // owned by GTK once shown
    WebKitWebView* view = nullptr;            // owned by the window
    int exit_status = 0;
    bool loop_running = false;

    ~State() {
        if (web_context != nullptr) g_object_unref(web_context);
    }

    [[nodiscard]] std::string entry_uri() const {
        if (options.development_server && context.development_url) return *context.development_url;
        return std::string(app_root) + context.window.entry;
    }
};

namespace {

using State = Application::State;

// ---- the app:// scheme ------------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* state = static_cast<const State*>(user_data);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = serve_asset(state->context.assets, path != nullptr ? path : "");

    const gsize size = answer.body.size();
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);

    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so the media type goes among them too; without it a
    // style sheet sent with "nosniff" is taken as empty.
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- navigation and new windows ----------------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer user_data) {
    const auto* state = static_cast<const State*>(user_data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const gchar* uri = webkit_uri_request_get_uri(request);
            // The page lives in one document; anything that would replace it with another site
            // (a link, a form, a script assigning location) is dropped.
            if (uri != nullptr && is_own_page(state->policy, uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            break;
    }
    return FALSE;
}

// No page may open a window of its own.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// ---- the command bridge ------------------------------------------------------------------------

// One pending answer of the page. The WebKit reply object may only be touched on the main thread,
// so the answer is carried there.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;  // one reference, released on the main thread
    JSCContext* context = nullptr;              // where the answer's value is made

    static void answer_on_main(PendingReply* pending, std::string envelope) {
        struct Delivery {
            PendingReply* pending;
            std::string envelope;
        };
        auto* delivery = new Delivery{pending, std::move(envelope)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* d = static_cast<Delivery*>(data);
                GObjectPtr<JSCValue> value(jsc_value_new_from_json(d->pending->context, d->envelope.c_str()));
                if (value) {
                    webkit_script_message_reply_return_value(d->pending->reply, value.get());
                } else {
                    webkit_script_message_reply_return_error_message(d->pending->reply, "Invalid answer");
                }
                return G_SOURCE_REMOVE;
            },
            delivery,
            [](gpointer data) {
                auto* d = static_cast<Delivery*>(data);
                webkit_script_message_reply_unref(d->pending->reply);
                g_object_unref(d->pending->context);
                delete d->pending;
                delete d;
            });
    }
};

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, envelope.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

void window_operation(State& state, std::string_view operation) {
    auto* window = GTK_WINDOW(state.window);
    if (operation == window_operation::minimize) {
        gtk_window_iconify(window);
    } else if (operation == window_operation::toggle_maximize) {
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
    } else if (operation == window_operation::close) {
        gtk_window_close(window);
    }
}

// The posted message: a JSON text (what the page's bridge sends), or a value, taken as its JSON.
std::string message_text(JSCValue* message) {
    GCharPtr text(jsc_value_is_string(message) ? jsc_value_to_string(message)
                                               : jsc_value_to_json(message, 0));
    return text ? std::string(text.get()) : std::string();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* state = static_cast<State*>(user_data);
    JSCContext* context = jsc_value_get_context(message);
    auto call = read_call(message_text(message));
    if (!call) {
        answer_now(reply, context, text_error_envelope(call.error()));
        return TRUE;
    }
    const gchar* page = webkit_web_view_get_uri(state->view);
    auto kind = admit(state->policy, call->command, page != nullptr ? page : "");
    if (!kind) {
        answer_now(reply, context, text_error_envelope(kind.error()));
        return TRUE;
    }
    if (*kind == CallKind::window_operation) {
        window_operation(*state, call->command);
        answer_now(reply, context, ok_envelope("null"));
        return TRUE;
    }
    auto* pending =
        new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
    // The handler answers once; an answer that never comes (the process ends first) leaves the
    // page's promise pending, which no one is left to see.
    state->handler(std::move(call->command), std::move(call->args_json), [pending](std::string envelope) {
        PendingReply::answer_on_main(pending, std::move(envelope));
    });
    return TRUE;
}

// ---- automation (tests) ------------------------------------------------------------------------

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer user_data) {
    // The session drives the one window there is; it never gets a second one.
    return static_cast<State*>(user_data)->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
    auto* state = static_cast<State*>(user_data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, state->context.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), state);
}

// ---- window ------------------------------------------------------------------------------------

void set_window_icon(GtkWindow* window, std::span<const std::uint8_t> png) {
    if (png.empty()) return;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
            gtk_window_set_icon(window, pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
}

void create_window(State& state) {
    const WindowSettings& settings = state.context.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state.window = window;
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_name(window, settings.label.c_str());
    set_window_icon(GTK_WINDOW(window), state.context.window_icon_png);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* s = static_cast<State*>(data);
                         s->window = nullptr;
                         s->view = nullptr;
                         if (s->loop_running) gtk_main_quit();
                     }),
                     &state);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, bridge_handler_name.data(), nullptr);
    // Injected scripts are not the page's own, so the page's policy does not apply to this one.
    const std::string flag_script = fmt::format("globalThis.{} = true;", shell_flag_name);
    WebKitUserScript* flag =
        webkit_user_script_new(flag_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, flag);
    webkit_user_script_unref(flag);
    const std::string signal = fmt::format("script-message-with-reply-received::{}", bridge_handler_name);
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &state);

    WebKitSettings* web_settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(web_settings, TRUE);
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context, "user-content-manager", manager, "settings",
        web_settings, "is-controlled-by-automation", state.options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(manager);
    g_object_unref(web_settings);
    state.view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &state);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), &state);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, state.entry_uri().c_str());
}

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> Application::build(ShellContext context,
                                                                            LaunchOptions options,
                                                                            CommandHandler handler,
                                                                            SetupHook setup) {
    g_set_prgname(context.data_directory_name.c_str());
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open display: {}", display != nullptr ? display : ""));
    }

    auto state = std::make_unique<State>();
    state->context = std::move(context);
    state->options = options;
    state->handler = std::move(handler);
    state->setup = std::move(setup);
    state->policy.window_operations.insert(state->context.window_operations.begin(),
                                           state->context.window_operations.end());
    state->policy.own_origins.insert(std::string(app_root));
    if (options.development_server && state->context.development_url)
        state->policy.own_origins.insert(*state->context.development_url);

    // The page keeps all its state in memory; nothing of it is worth a website data store on disk.
    state->web_context = webkit_web_context_new_ephemeral();
    // The page shows what servers sent (folder names, error texts): its web process runs confined
    // by bubblewrap, with no view of the profile or the session bus. Set before any web process
    // starts, which is why it comes first.
    webkit_web_context_set_sandbox_enabled(state->web_context, TRUE);
    webkit_web_context_register_uri_scheme(state->web_context, app_scheme.data(), serve_request, state.get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.data());
    if (options.automation) {
        webkit_web_context_set_automation_allowed(state->web_context, TRUE);
        g_signal_connect(state->web_context, "automation-started", G_CALLBACK(automation_started),
                         state.get());
    }
    return std::unique_ptr<Application>(new Application(std::move(state)));
}

Application::Application(std::unique_ptr<State> state) : state_(std::move(state)) {}

Application::~Application() {
    if (state_ && state_->window != nullptr) gtk_widget_destroy(state_->window);
}

int Application::run() {
    State& state = *state_;
    create_window(state);
    if (state.setup) {
        if (auto ready = state.setup(*this); !ready) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         ready.error().c_str());
            std::fflush(stderr);
            return setup_failure_status;
        }
    }
    if (state.window == nullptr) return state.exit_status;
    state.loop_running = true;
    gtk_main();
    state.loop_running = false;
    return state.exit_status;
}

std::expected<std::filesystem::path, std::string> Application::data_directory() const {
    const gchar* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0') return std::unexpected(std::string("unknown path"));
    return std::filesystem::path(base) / state_->context.data_directory_name;
}

void Application::post_to_main(std::move_only_function<void()> work) {
    auto* job = new std::move_only_function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::move_only_function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

void Application::save_file(SaveFileRequest request, SaveFileDone done) {
    post_to_main([state = state_.get(), request = std::move(request), done = std::move(done)]() mutable {
        GtkWindow* parent = state->window != nullptr ? GTK_WINDOW(state->window) : nullptr;
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, parent,
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* file_chooser = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
        gtk_file_chooser_set_current_name(file_chooser, request.proposed_name.c_str());
        for (const auto& filter : request.filters) {
            GtkFileFilter* file_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(file_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions)
                gtk_file_filter_add_pattern(file_filter, ("*." + extension).c_str());
            gtk_file_chooser_add_filter(file_chooser, file_filter);  // takes the floating reference
        }
        auto* pending = new SaveFileDone(std::move(done));
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             std::unique_ptr<SaveFileDone> callback(static_cast<SaveFileDone*>(data));
                             std::optional<SaveFileChoice> choice;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
                                 if (file) {
                                     SaveFileChoice chosen;
                                     if (GCharPtr path{g_file_get_path(file.get())}) chosen.path = path.get();
                                     if (GCharPtr uri{g_file_get_uri(file.get())}) chosen.uri = uri.get();
                                     choice = std::move(chosen);
                                 }
                             }
                             (*callback)(std::move(choice));
                             g_object_unref(dialog);
                         }),
                         pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

}  // namespace quorvane::shell
