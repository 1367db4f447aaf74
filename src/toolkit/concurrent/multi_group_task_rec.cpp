/*
 * Runs a record's callback under panic recovery and empties the record only when the callback
 * returned without throwing.
 */
#include "toolkit/concurrent/multi_group_task_rec.h"

#include "toolkit/crash/recover.h"

namespace toolkit::concurrent {

void MultiGroupTaskRec::CallBack() {
  if (toolkit::crash::RunRecovered([this] { Cb(*this); })) Close();
}

void MultiGroupTaskRec::Close() {
  groupID = toolkit::base::Any();
  Args.clear();
  Cb = nullptr;
  err = toolkit::base::Error();
}

}  // namespace toolkit::concurrent
