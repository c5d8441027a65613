/*
 * Provides the built-in "event", "window" and "resources" plugins, which answer page commands
 * against the GtkApp they were created for. Each handler reads arguments through Args, which turns
 * a missing or undecodable key into the same rejection text command_arg produces, and answer()
 * rejects the call with that text. A handler returns false only for a command name it does not
 * own; once it owns the command it returns true and has resolved or rejected the responder on
 * every path.
 */
#include "builtin_plugins.hpp"

#include <limits>

#include <fmt/format.h>

#include "gtk_app.hpp"
#include "shell/command_args.hpp"
#include "web_window.hpp"

namespace shell::gtk {

namespace {

// Reads one command's arguments; errors are the rejection texts. Plugin
// commands are named by their short name, as the page's library knows them.
class Args {
 public:
  Args(const Invocation& call, std::string_view command) : args_(call.args), command_(command) {}

  // A key present with a JSON null counts as absent here, while get() still passes that null to
  // the decoder, which rejects it as an invalid type.
  bool has(std::string_view key) const {
    auto it = args_.find(key);
    return it != args_.end() && !it->is_null();
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    return get(key, [](const Json& v) { return decode_string(v, "a string"); });
  }

  // An unsigned integer no larger than `max`; `what` names it in the error.
  std::expected<std::uint64_t, std::string> number(std::string_view key, std::uint64_t min, std::uint64_t max,
                                                   std::string_view what) const {
    // Range failures reuse the invalid-value wording with `what` as the expectation: a handler of
    // 0 is rejected as "invalid value: integer `0`, expected a channel id".
    return get(key, [&](const Json& v) -> Decoded<std::uint64_t> {
      auto n = decode_unsigned<std::uint64_t>(v);
      if (n && (*n < min || *n > max)) return std::unexpected(invalid_value(describe_unexpected(v), what));
      return n;
    });
  }

 private:
  template <typename Decode>
  auto get(std::string_view key, Decode&& decode) const
      -> std::expected<typename std::invoke_result_t<Decode&, const Json&>::value_type, std::string> {
    auto it = args_.find(key);
    if (it == args_.end())
      return std::unexpected(invalid_args(key, command_, missing_required_key(command_, key)).message);
    // Errors keep only the Error's message, since handlers reject with a plain string.
    auto decoded = decode(*it);
    if (!decoded) return std::unexpected(invalid_args(key, command_, decoded.error()).message);
    return std::move(*decoded);
  }

  const Json& args_;
  std::string_view command_;
};

template <typename T>
bool answer(Invocation& call, const std::expected<T, std::string>& value) {
  // The rejection is the error text as a JSON string; the caller still returns true because the
  // command was handled.
  if (!value) call.responder.reject(value.error());
  return value.has_value();
}

// 2^53 - 1 = 9007199254740991, the largest integer a JavaScript number holds exactly, so a channel
// id reads back unchanged in the page.
constexpr std::uint64_t kMaxChannel = (std::uint64_t{1} << 53) - 1;  // exact in a JS number

class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(GtkApp& app) : app_(app) {}
  std::string_view name() const override { return "event"; }

  bool handle(const AppHandle&, std::string_view command, Invocation& call) override {
    Args args(call, command);
    if (command == "listen") {
      auto event = args.text("event");
      if (!answer(call, event)) return true;
      // The event name is checked before the handler argument, so a call with both wrong reports
      // only the name.
      if (!EventHub::valid_name(*event)) {
        call.responder.reject(invalid_args("event", command, fmt::format("invalid event name \"{}\"", *event)).message);
        return true;
      }
      auto channel = args.number("handler", 1, kMaxChannel, "a channel id");
      if (!answer(call, channel)) return true;
      call.responder.resolve(app_.events().listen(std::move(*event), call.caller.label,
                                                  static_cast<std::int64_t>(*channel), call.channels));
      return true;
    }
    if (command == "unlisten") {
      auto event = args.text("event");
      if (!answer(call, event)) return true;
      // Any u64, zero included, is accepted; the answer is null whatever unlisten found.
      auto id = args.number("eventId", 0, std::numeric_limits<std::uint64_t>::max(), "an event id");
      if (!answer(call, id)) return true;
      app_.events().unlisten(call.caller.label, *event, *id);
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  GtkApp& app_;
};

class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(GtkApp& app) : app_(app) {}
  std::string_view name() const override { return "window"; }

  bool handle(const AppHandle&, std::string_view command, Invocation& call) override {
    using Action = std::expected<void, Error> (*)(GtkWebWindow&, std::optional<UserAttention>);
    // Captureless lambdas convert to plain function pointers, which lets the table be a static
    // constexpr array; only request_user_attention uses the kind.
    static constexpr std::pair<std::string_view, Action> kActions[] = {
        {"show", [](GtkWebWindow& w, std::optional<UserAttention>) { return w.show(); }},
        {"hide", [](GtkWebWindow& w, std::optional<UserAttention>) { return w.hide(); }},
        {"close", [](GtkWebWindow& w, std::optional<UserAttention>) { return w.close(); }},
        {"destroy", [](GtkWebWindow& w, std::optional<UserAttention>) { return w.destroy(); }},
        {"unminimize", [](GtkWebWindow& w, std::optional<UserAttention>) { return w.unminimize(); }},
        {"set_focus", [](GtkWebWindow& w, std::optional<UserAttention>) { return w.set_focus(); }},
        {"request_user_attention",
         [](GtkWebWindow& w, std::optional<UserAttention> kind) { return w.request_user_attention(kind); }},
    };
    Action action = nullptr;
    for (const auto& [name, a] : kActions)
      if (name == command) action = a;
    // Unknown commands return false before any argument is read, so nothing is answered for them
    // here.
    if (action == nullptr) return false;

    Args args(call, command);
    // Without a non-null "label" the action targets the window the call came from.
    std::string label = call.caller.label;
    if (args.has("label")) {
      auto given = args.text("label");
      if (!answer(call, given)) return true;
      label = std::move(*given);
    }
    // kind stays empty for every other command, and for request_user_attention when "value" is
    // absent or null.
    std::optional<UserAttention> kind;
    if (command == "request_user_attention" && args.has("value")) {
      auto value = args.text("value");
      if (!answer(call, value)) return true;
      if (*value == "Critical") {
        kind = UserAttention::Critical;
      } else if (*value == "Informational") {
        kind = UserAttention::Informational;
      } else {
        call.responder.reject(
            invalid_args("value", command,
                         fmt::format("unknown variant `{}`, expected `Critical` or `Informational`", *value))
                .message);
        return true;
      }
    }
    auto window = app_.window(label);
    if (!window) {
      call.responder.reject(fmt::format("window \"{}\" not found", label));
      return true;
    }
    if (auto done = action(*window, kind); !done) {
      call.responder.reject(done.error().display());
    } else {
      call.responder.resolve(nullptr);
    }
    return true;
  }

 private:
  GtkApp& app_;
};

class ResourcesPlugin final : public Plugin {
 public:
  explicit ResourcesPlugin(GtkApp& app) : app_(app) {}
  std::string_view name() const override { return "resources"; }

  bool handle(const AppHandle&, std::string_view command, Invocation& call) override {
    if (command != "close") return false;
    // The upper bound is the Rid maximum, so the cast below loses nothing; 0 decodes, but since
    // ResourceTable numbers from 1, closing it rejects with "resource id 0 is invalid".
    auto rid = Args(call, command).number("rid", 0, std::numeric_limits<ResourceTable::Rid>::max(), "a resource id");
    if (!answer(call, rid)) return true;
    if (app_.resources().close(static_cast<ResourceTable::Rid>(*rid))) {
      call.responder.resolve(nullptr);
    } else {
      call.responder.reject(fmt::format("resource id {} is invalid", *rid));
    }
    return true;
  }

 private:
  GtkApp& app_;
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> builtin_plugins(GtkApp& app) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  // Each plugin keeps a reference to `app`, which must outlive them.
  plugins.push_back(std::make_unique<EventPlugin>(app));
  plugins.push_back(std::make_unique<WindowPlugin>(app));
  plugins.push_back(std::make_unique<ResourcesPlugin>(app));
  return plugins;
}

}  // namespace shell::gtk
