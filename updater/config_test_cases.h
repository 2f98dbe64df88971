// Bad configuration files and the message each one must produce; shared by
// the unit tests of the loader and the tests that start the built service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vx::updater::testing {

// A complete, valid configuration whose paths all lie below `root`.
inline json::Object baseConfig(const std::string& root) {
  // Only required keys are set; optional ones such as operation_timeout, operation_lock_path,
  // security_preflight and self_update are left out so tests can add them through edits.
  json::Object cfg;
  cfg["product_id"] = "vexidor";
  cfg["release_channel"] = "stable";
  cfg["socket_path"] = root + "/run/updater.sock";
  cfg["state_dir"] = root + "/state";
  cfg["install_root"] = root + "/opt";
  cfg["config_dir"] = root + "/etc";
  cfg["public_key_path"] = root + "/release.pub";
  cfg["latest_url"] = "https://updates.example.com/stable/metadata.json";
  cfg["offline_bundle_name"] = "vexidor-{version}-offline.tar";
  cfg["deploy_archive_name"] = "vexidor-{version}-deploy.zip";
  json::Object installer;
  installer["path"] = "vexidor-installer";
  // Protocol 1 needs apply_args and nothing else from the installer lists, so this installer is
  // valid as it stands.
  installer["protocol_version"] = 1;
  installer["apply_args"] = json::Array{"apply"};
  cfg["installer"] = std::move(installer);
  return cfg;
}

using Edit = std::function<void(json::Object&)>;

// The edit, when given, runs on a fresh base before encoding, so each case differs from the valid
// file only by what it changes. Output uses two-space indent, no HTML escaping and a trailing
// newline.
inline std::string configText(const std::string& root, const Edit& edit = {}) {
  json::Object cfg = baseConfig(root);
  if (edit) edit(cfg);
  return json::encode(cfg, {.indent = "  ", .escapeHTML = false, .trailingNewline = true});
}

// text is a function rather than a string so one case can be rendered below any root, such as /srv
// in the unit tests or a temporary directory elsewhere; want is the exact message.
struct ConfigCase {
  std::string name;
  // The file's text for a configuration rooted at the argument.
  std::function<std::string(const std::string&)> text;
  std::string want;
};

inline ConfigCase edited(std::string name, Edit edit, std::string want) {
  // The edit is captured by value so the case stays usable after the caller's copy is gone.
  return {std::move(name), [edit](const std::string& root) { return configText(root, edit); }, std::move(want)};
}

inline Edit set(std::string key, json::Value value) {
  // Adds or overwrites a top-level key; a key the decoder does not know makes decoding fail.
  return [key, value](json::Object& cfg) { cfg[key] = value; };
}

inline Edit erase(std::string key) {
  return [key](json::Object& cfg) { cfg.erase(key); };
}

inline Edit setIn(std::string object, std::string key, json::Value value) {
  return [object, key, value](json::Object& cfg) {
    // Creates the nested object when missing, since baseConfig has no security_preflight,
    // managed_environment or self_update, so setIn works on those too.
    if (!cfg.contains(object)) cfg[object] = json::Object();
    cfg[object].as_object()[key] = value;
  };
}

inline Edit eraseIn(std::string object, std::string key) {
  // Unlike setIn it does not create the object, so it needs an object already present; here it is
  // used only with installer, which baseConfig always has.
  return [object, key](json::Object& cfg) { cfg[object].as_object().erase(key); };
}

inline Edit both(Edit a, Edit b) {
  return [a, b](json::Object& cfg) {
    // a runs before b, so on the same key the later edit wins.
    a(cfg);
    b(cfg);
  };
}

// Builds one self_update.assets entry with the three keys the decoder accepts; any extra key such
// as owner is refused.
inline json::Value asset(std::string source, std::string target, std::string mode) {
  json::Object a;
  a["source"] = source;
  a["target"] = target;
  a["mode"] = mode;
  return a;
}

// Builds a self_update.versioned object; source must be relative, both directories clean absolute
// paths, and mode non-zero and below 1000.
inline json::Value versioned(std::string source, std::string releases, std::string link, std::string mode) {
  json::Object v;
  v["source"] = source;
  v["releases_dir"] = releases;
  v["current_link"] = link;
  v["mode"] = mode;
  return v;
}

// Replaces the whole assets list, creating self_update if needed.
inline Edit assets(json::Array list) { return setIn("self_update", "assets", list); }

// Each flag adds one of protocol 2's requirements, so the bad cases can drop them in turn and see
// update_args, then operation_lock_path, then service_name reported. apply_args is removed to show
// protocol 2 does not need it.
inline Edit protocol2(bool updateArgs, bool lock, bool serviceName) {
  return [=](json::Object& cfg) {
    // as_object assumes installer is present, as it is in baseConfig.
    json::Object& installer = cfg["installer"].as_object();
    installer["protocol_version"] = 2;
    installer.erase("apply_args");
    if (updateArgs) installer["update_args"] = json::Array{"update", "--managed"};
    if (lock) cfg["operation_lock_path"] = "/run/vexidor-installer.lock";
    if (serviceName) cfg["security_preflight"] = json::Object{{"service_name", "vexidor-updater.service"}};
  };
}

// Each case makes one change to the valid base, so the expected message belongs to that change
// alone.
inline std::vector<ConfigCase> badConfigCases() {
  // Shared suffix for absolute paths: relative, trailing slash, doubled slash, dot, dot-dot, bare
  // "/", backslash and a missing key all give it.
  const std::string pathMessage = " must be a clean absolute Linux path below root";
  // Shared suffix for relative paths: a leading "../" or "./", an absolute path or a backslash all
  // give it.
  const std::string relativeMessage = " must be a safe relative file path";
  // A valid name has no directory part, exactly one {version} placeholder and the stated ending;
  // two placeholders, none, or a .tgz ending all fail.
  const std::string tarMessage =
      "offline_bundle_name: must be a filename containing one {version} placeholder and ending with .tar";
  const std::string zipMessage =
      "deploy_archive_name: must be a filename containing one {version} placeholder and ending with .zip";
  // Decode errors carry the decode prefix, except two objects, whose message names multiple JSON
  // values; an empty file reports EOF. Validation messages name the key, with a list index for
  // assets. An explicit null apply_args counts as absent. Asset modes must be octal digits with no
  // prefix and below 01000.
  std::vector<ConfigCase> cases = {
      // Decoding.
      {"two objects", [](const std::string& root) { return configText(root) + "{}"; },
       "updater config contains multiple JSON values"},
      {"trailing garbage", [](const std::string&) { return std::string("{} x"); },
       "decode updater config: json: syntax error at offset 3"},
      {"empty file", [](const std::string&) { return std::string(); }, "decode updater config: EOF"},
      edited("unknown key", set("extra", 1), "decode updater config: json: unknown field \"extra\""),
      edited("unknown key in installer", setIn("installer", "extra", true),
             "decode updater config: json: unknown field \"extra\""),
      edited("unknown key in an asset", assets({json::Object{{"source", "a"}, {"target", "/a"}, {"mode", "0644"},
                                                             {"owner", "root"}}}),
             "decode updater config: json: unknown field \"owner\""),
      edited("wrong type", set("max_bundle_size", "big"),
             "decode updater config: json: cannot unmarshal string into field \"max_bundle_size\" of type int64"),
      // Identity.
      edited("no product", erase("product_id"), "product_id is invalid"),
      edited("product with capitals", set("product_id", "Vexidor"), "product_id is invalid"),
      edited("channel with capitals", set("release_channel", "Stable"), "release_channel is invalid"),
      // Paths.
      edited("socket path relative", set("socket_path", "run/updater.sock"), "socket_path" + pathMessage),
      edited("state dir trailing slash", set("state_dir", "/var/lib/vexidor-updater/"), "state_dir" + pathMessage),
      edited("state dir doubled slash", set("state_dir", "/var//lib"), "state_dir" + pathMessage),
      edited("state dir dot", set("state_dir", "/var/./lib"), "state_dir" + pathMessage),
      edited("state dir dot dot", set("state_dir", "/var/../lib"), "state_dir" + pathMessage),
      edited("state dir root", set("state_dir", "/"), "state_dir" + pathMessage),
      edited("install root backslash", set("install_root", "/opt\\vexidor"), "install_root" + pathMessage),
      edited("config dir missing", erase("config_dir"), "config_dir" + pathMessage),
      edited("public key relative", set("public_key_path", "release.pub"), "public_key_path" + pathMessage),
      edited("lock path relative", set("operation_lock_path", "run/x.lock"), "operation_lock_path" + pathMessage),
      // Feed.
      edited("latest url http", set("latest_url", "http://updates.example.com/m.json"),
             "latest_url must be an absolute HTTPS URL"),
      edited("latest url without host", set("latest_url", "https:///m.json"),
             "latest_url must be an absolute HTTPS URL"),
      edited("latest url with user", set("latest_url", "https://user:pw@updates.example.com/m.json"),
             "latest_url must be an absolute HTTPS URL"),
      edited("latest url relative", set("latest_url", "/m.json"), "latest_url must be an absolute HTTPS URL"),
      // Versioned names.
      edited("bundle name with directory", set("offline_bundle_name", "inbox/{version}.tar"), tarMessage),
      edited("bundle name placeholder twice", set("offline_bundle_name", "{version}-{version}.tar"), tarMessage),
      edited("bundle name without placeholder", set("offline_bundle_name", "bundle.tar"), tarMessage),
      edited("bundle name wrong ending", set("offline_bundle_name", "{version}.tgz"), tarMessage),
      edited("archive name wrong ending", set("deploy_archive_name", "{version}.tar"), zipMessage),
      // Sizes and durations.
      edited("negative bundle size", set("max_bundle_size", -1), "max_bundle_size must be positive"),
      edited("zero download timeout", set("download_timeout", "0s"), "download_timeout must be a positive duration"),
      edited("negative download timeout", set("download_timeout", "-5m"),
             "download_timeout must be a positive duration"),
      edited("unparsable download timeout", set("download_timeout", "soon"),
             "download_timeout must be a positive duration"),
      edited("bad operation timeout", set("operation_timeout", "10"), "operation_timeout must be a positive duration"),
      // Installer.
      edited("installer path climbing out", setIn("installer", "path", "../vexidor-installer"),
             "installer.path" + relativeMessage),
      edited("installer path with dot", setIn("installer", "path", "./vexidor-installer"),
             "installer.path" + relativeMessage),
      edited("installer path absolute", setIn("installer", "path", "/usr/bin/vexidor-installer"),
             "installer.path" + relativeMessage),
      edited("installer path backslash", setIn("installer", "path", "bin\\vexidor-installer"),
             "installer.path" + relativeMessage),
      edited("installer missing", erase("installer"), "installer.path" + relativeMessage),
      edited("protocol 0", setIn("installer", "protocol_version", 0),
             "installer.protocol_version must be between 1 and 2"),
      edited("protocol 3", setIn("installer", "protocol_version", 3),
             "installer.protocol_version must be between 1 and 2"),
      edited("protocol 1 without apply args", eraseIn("installer", "apply_args"), "installer.apply_args is required"),
      edited("protocol 1 with null apply args", setIn("installer", "apply_args", nullptr),
             "installer.apply_args is required"),
      edited("protocol 2 without update args", protocol2(false, false, false),
             "installer.update_args is required for protocol 2"),
      edited("protocol 2 without lock", protocol2(true, false, false), "operation_lock_path is required for protocol 2"),
      edited("protocol 2 without service name", protocol2(true, true, false),
             "security_preflight.service_name is required for protocol 2"),
      // Other settings.
      edited("backend check without program", setIn("security_preflight", "backend_socket_check", json::Array{"", "x"}),
             "security_preflight.backend_socket_check is invalid"),
      edited("environment key", setIn("managed_environment", "1BAD", "x"), "managed_environment contains invalid key"),
      edited("asset source", assets({asset("a", "/a", "0644"), asset("../b", "/b", "0644")}),
             "self_update.assets[1].source" + relativeMessage),
      edited("asset target", assets({asset("a", "a", "0644")}), "self_update.assets[0].target" + pathMessage),
      edited("asset mode digit 8", assets({asset("a", "/a", "0658")}), "self_update.assets[0].mode is invalid"),
      edited("asset mode prefix", assets({asset("a", "/a", "o755")}), "self_update.assets[0].mode is invalid"),
      edited("asset mode too large", assets({asset("a", "/a", "01000")}), "self_update.assets[0].mode is invalid"),
      edited("asset mode empty", assets({asset("a", "/a", "")}), "self_update.assets[0].mode is invalid"),
      edited("post command without program", setIn("self_update", "post_command", json::Array{""}),
             "self_update.post_command is invalid"),
      edited("versioned source", setIn("self_update", "versioned", versioned("/kelvane", "/r", "/c", "0755")),
             "self_update.versioned.source" + relativeMessage),
      edited("versioned releases", setIn("self_update", "versioned", versioned("kelvane", "r", "/c", "0755")),
             "self_update.versioned.releases_dir" + pathMessage),
      edited("versioned link", setIn("self_update", "versioned", versioned("kelvane", "/r", "/c/", "0755")),
             "self_update.versioned.current_link" + pathMessage),
      edited("versioned mode zero", setIn("self_update", "versioned", versioned("kelvane", "/r", "/c", "0")),
             "self_update.versioned.mode is invalid"),
      edited("versioned mode too large", setIn("self_update", "versioned", versioned("kelvane", "/r", "/c", "1000")),
             "self_update.versioned.mode is invalid"),
  };
  // The vector is returned by value, so callers may reorder or extend their copy.
  return cases;
}

}  // namespace vx::updater::testing
