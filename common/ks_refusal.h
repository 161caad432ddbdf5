/* ks_refusal.h - how a native part's gateway keeps to the memory it may have: it
 * refuses a call whose need exceeds what the process can still have, before it
 * allocates anything, and reports an allocation that failed all the same, both as
 * keysift:<function>:outOfMemory in ks_limits.h's words. For gateways only (it
 * calls the host).
 *
 *   ks_need need;
 *   try {
 *     ... ks_refuse_beyond_room("keysift:f:outOfMemory", &need, bytes, words); ...
 *   } catch (const std::bad_alloc &) {
 *     ks_report_failure("keysift:f:outOfMemory", need);  // the call's buffers released by now
 *   }
 */
#ifndef KEYSIFT_KS_REFUSAL_H
#define KEYSIFT_KS_REFUSAL_H

#include <string>

#include "ks_limits.h"
#include "mex.h"

/* What the call being run needs, and the words of its messages. */
struct ks_need {
  double bytes = 0;
  const ks_memory_call *call = nullptr;
};

/* The call refused with `id` when `bytes` exceeds the room now; the need kept. */
inline void ks_refuse_beyond_room(const char *id, ks_need *need, double bytes, const ks_memory_call &call)
{
  need->bytes = bytes;
  need->call = &call;
  const std::string refusal = ks_memory_refusal(bytes, ks_memory_limits(), call);
  if (!refusal.empty()) mexErrMsgIdAndTxt(id, "%s", refusal.c_str());
}

/* A failed allocation reported with `id`: what the call was estimated to need and
 * what is left (generic words where the call failed before its need was known). */
inline void ks_report_failure(const char *id, const ks_need &need)
{
  static const ks_memory_call generic = {"the call", "for these arguments", "smaller arguments need less"};
  const std::string text = ks_memory_failure(need.bytes, ks_memory_limits(), need.call ? *need.call : generic);
  mexErrMsgIdAndTxt(id, "%s", text.c_str());
}

#endif
