#include "server/ipc/ipc_env.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/protocol.hpp"
#include "common/utf8.hpp"
#include "integrations/socket_dir.hpp"

namespace corvelin::ipc {
namespace {

std::optional<std::string> family_id_from_env() {
  auto value = env::var("FAMILY_ID");
  if (!value || value->empty() || *value == "default") return std::nullopt;
  return value;
}

// One component of a file-system path with the byte offset where it ends.
// Empty and "." components are dropped, except a leading "." of a relative
// path, which stands for the working directory.
struct Component {
  enum class Type { Root, CurDir, ParentDir, Normal } type;
  std::string_view text;
  std::size_t end;
};

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back({Component::Type::Root, path.substr(0, 1), 1});
    i = 1;
  } else if (path == "." || path.starts_with("./")) {
    out.push_back({Component::Type::CurDir, path.substr(0, 1), 1});
    i = 1;
  }
  while (i < path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const auto text = path.substr(i, slash - i);
    if (!text.empty() && text != ".") {
      const auto type = text == ".." ? Component::Type::ParentDir : Component::Type::Normal;
      out.push_back({type, text, slash});
    }
    i = slash + 1;
  }
  return out;
}

// The name up to its last ".", or the whole name when the only "." is its
// first character or there is none.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::expected<IpcEnvConfig, TransportError> IpcEnvConfig::from_env() {
  auto family_id = family_id_from_env();
  const bool insecure = env::switch_on("TESSALINE_INSECURE");
  if (family_id && insecure) {
    return std::unexpected(
        TransportError::config("FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set"));
  }
  return IpcEnvConfig{integrations::resolve_socket_dir(), std::move(family_id), insecure};
}

std::optional<std::string> default_socket_path(
    const std::expected<IpcEnvConfig, TransportError>& env) {
  if (!env) return std::nullopt;
  if (env->family_id) return fmt::format("{}/corvelin-{}.sock", env->socket_dir, *env->family_id);
  return fmt::format("{}/corvelin.sock", env->socket_dir);
}

std::string binary_rpc_socket_path(std::string_view json_rpc_socket_path) {
  const auto parts = components(json_rpc_socket_path);

  std::string_view stem = "corvelin";
  std::optional<std::string_view> parent;
  if (!parts.empty() && parts.back().type != Component::Type::Root) {
    if (parts.back().type == Component::Type::Normal) {
      const auto candidate = stem_of(parts.back().text);
      if (utf8::is_valid(candidate)) stem = candidate;
    }
    const std::size_t parent_end = parts.size() > 1 ? parts[parts.size() - 2].end : 0;
    parent = json_rpc_socket_path.substr(0, parent_end);
  }

  std::string file_name = fmt::format("{}.{}.sock", stem, BINARY_PROTOCOL_NAME);
  if (!parent || parent->empty()) return file_name;
  if (parent->ends_with('/')) return fmt::format("{}{}", *parent, file_name);
  return fmt::format("{}/{}", *parent, file_name);
}

}  // namespace corvelin::ipc
