#include "host/install.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/message_texts.h"
#include "host/resources.h"
#include "host/server_context.h"
#include "platform/system/service_manager.h"

namespace host {

namespace {

// The full path of the running executable; "" when it cannot be read.
std::string executable_path() {
  char buf[1024];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) - 1) return "";
  buf[n] = 0;
  return buf;
}

// systemd's quoting of a word: in double quotes, with its backslashes,
// quotes and percent signs (specifiers) escaped.
std::string quoted_word(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string unit_text(const std::string& exe_path, const std::string& registry_path) {
  std::string text = kUnitTemplate;
  const std::string key = "{{ExecStart}}";
  size_t at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), quoted_word(exe_path));
  // The service reads the registry file the installing shell names.
  if (!registry_path.empty()) {
    at = text.find("\nExecStart=");
    if (at != std::string::npos)
      text.insert(at + 1, "Environment=" + quoted_word("ZRWINSVR_REGISTRY=" + registry_path) + "\n");
  }
  return text;
}

int install_service(ServerContext& ctx, const std::string& name, const std::string& root) {
  std::string exe = executable_path();
  const char* registry = getenv("ZRWINSVR_REGISTRY");
  std::string registry_path = registry ? registry : "";
  if (registry_path.find('\n') != std::string::npos) registry_path.clear();
  // The service does not run in this directory: a relative path is made whole.
  if (!registry_path.empty() && registry_path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) registry_path = std::string(cwd) + "/" + registry_path;
  }
  if (exe.empty() || exe.find('\n') != std::string::npos) {
    show_error_box(ctx, "%s", load_message(ctx, MSG_NO_BINARY_PATH, TXT_NO_BINARY_PATH).c_str());
    return 1;
  }
  platform::ServiceManager scm(root);
  uint32_t err = scm.create_service(UNIT_NAME, unit_text(exe, registry_path), {name});
  if (err != 0) {
    char text[256];
    platform::system_error_text(text, sizeof text, err);
    show_error_box(ctx, load_message(ctx, MSG_INSTALL_FAILED, TXT_INSTALL_FAILED).c_str(), text, err);
    return 1;
  }
  show_error_box(ctx, load_message(ctx, MSG_INSTALLED, TXT_INSTALLED).c_str(), name.c_str());
  return 0;
}

int remove_service(ServerContext& ctx, const std::string& name, const std::string& root) {
  platform::ServiceManager scm(root);
  uint32_t err = scm.delete_service(UNIT_NAME, {name});
  if (err != 0) {
    char text[256];
    if (platform::system_error_text(text, sizeof text, err) != 0)
      show_error_box(ctx, load_message(ctx, MSG_DELETE_FAILED, TXT_DELETE_FAILED).c_str(), text, err);
    return 1;
  }
  show_error_box(ctx, load_message(ctx, MSG_DELETED, TXT_DELETED).c_str(), name.c_str());
  return 0;
}

int install_command(ServerContext& ctx, int argc, char** argv) {
  std::string root = "/";
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--root") == 0 && i + 1 < argc && argv[i + 1][0]) {
      root = argv[++i];
    } else if (strncmp(argv[i], "--root=", 7) == 0 && argv[i][7]) {
      root = argv[i] + 7;
    } else {
      fprintf(stderr, "usage: zrwinsvr install|remove [--root DIR]\n");
      return 1;
    }
  }
  // The outcome is on the terminal (and in the log) at once; there is no
  // window to keep open.
  if (strcasecmp(argv[1], "install") == 0) return install_service(ctx, SERVICE_NAME, root);
  return remove_service(ctx, SERVICE_NAME, root);
}

}  // namespace host
