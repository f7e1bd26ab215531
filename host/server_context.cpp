#include "host/server_context.h"

#include <cstdarg>
#include <cstdio>

ServerContext::ServerContext(const std::string& registry_path)
    : registry(registry_path), rpc(sync.reply_cache_lock) {
  rpc.server = this;
  if (!registry.load(&registry_error) && registry_error.empty()) registry_error = "cannot read " + registry_path;
  event_log = std::make_unique<platform::EventLog>(registry, SERVICE_NAME);
  message_boxes = std::make_unique<platform::MessageBoxes>(event_log.get());
}

ServerContext::~ServerContext() = default;

std::string load_message(const ServerContext& ctx, unsigned number, const char* builtin) {
  char buf[1024];
  platform::load_message(ctx.language.loaded() ? &ctx.language : nullptr, number, builtin, buf, sizeof buf);
  return buf;
}

void show_error_box(ServerContext& ctx, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  ctx.message_boxes->show(MESSAGE_CAPTION, buf);
}
