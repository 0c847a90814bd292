#pragma once
// The error of the whole transport layer: the environment guard, listeners,
// connection tasks, provider calls, handshakes and sealed frames all report
// in it. Its display text is what logs and peers see; its debug form is what
// the process prints when the IPC server ends with it.
#include <optional>
#include <string>
#include <utility>

#include "common/io_error.hpp"
#include "common/task_failure.hpp"

namespace corvelin::ipc {

class TransportError {
 public:
  enum class Kind { Config, Provider, Handshake, Crypto, Io, Task };

  static TransportError config(std::string msg) { return {Kind::Config, std::move(msg)}; }
  static TransportError provider(std::string msg) { return {Kind::Provider, std::move(msg)}; }
  static TransportError handshake(std::string msg) { return {Kind::Handshake, std::move(msg)}; }
  static TransportError crypto(std::string msg) { return {Kind::Crypto, std::move(msg)}; }
  static TransportError io(IoError error) {
    TransportError e(Kind::Io, {});
    e.io_ = std::move(error);
    return e;
  }
  static TransportError task(TaskFailure failure) {
    TransportError e(Kind::Task, {});
    e.task_ = std::move(failure);
    return e;
  }

  Kind kind() const { return kind_; }
  // The text of Config, Provider, Handshake and Crypto; empty otherwise.
  const std::string& text() const { return text_; }
  // The payload of Io or Task; null for the other kinds.
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const TaskFailure* task_failure() const { return task_ ? &*task_ : nullptr; }

  // "config: {}", ..., the I/O error's own text for Io, "task: {}" for Task.
  std::string display() const;
  // Variant(payload debug), e.g. Config("...") or Io(Os { ... }).
  std::string debug() const;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
  std::optional<TaskFailure> task_;
};

}  // namespace corvelin::ipc
