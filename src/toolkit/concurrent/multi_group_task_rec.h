// MultiGroupTaskRec: one task posted to a MultiGroupTask under a group.
//
// The poster fills Cb (and Args or paramFunc); the executor sets groupID when posting and
// err ("[工作停止]请勿执行耗时操作") when the task is run after the executor was stopped.
// CallBack runs Cb under panic recovery and then clears the record; when Cb throws, the
// failure goes to PanicHandler, the record is left as it is and CallBack returns normally.
// Thread safety: a record belongs to one routine at a time (poster, then queue, then the
// draining routine).
#pragma once

#include <functional>
#include <memory>

#include "toolkit/base/any.h"
#include "toolkit/base/error.h"

namespace toolkit::concurrent {

struct MultiGroupTaskRec {
  toolkit::base::Any groupID;
  toolkit::base::Error err;
  toolkit::base::AnyList Args;
  std::function<void()> paramFunc;
  std::function<void(MultiGroupTaskRec&)> Cb;

  void CallBack();
  // Clears groupID, Args, Cb and err; paramFunc stays.
  void Close();
};

using MultiGroupTaskRecPtr = std::unique_ptr<MultiGroupTaskRec>;

}  // namespace toolkit::concurrent
