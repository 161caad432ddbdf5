/* ks_limits.h - what this process may use: its cores and its memory.
 *
 * The native parts (the keyextract engine, keymatch_core, keyimagepairs_core) size
 * their threads by ks_default_threads and check, before they allocate, that what a
 * call needs fits in what the process may still take (ks_memory_limits), refusing
 * it with ks_memory_refusal's message otherwise. Linux answers from /proc and
 * /sys/fs/cgroup; elsewhere the limits read as unknown (-1) and nothing is refused.
 * Sizes are bytes, as doubles.
 */
#ifndef KEYSIFT_KS_LIMITS_H
#define KEYSIFT_KS_LIMITS_H

#include <string>

/* ---- cores ------------------------------------------------------------------- */

/* The most threads a call takes. */
enum { KS_MAX_THREADS = 1024 };
/* Whether v is a valid thread count (a positive integer, at most KS_MAX_THREADS). */
int ks_threads_ok(double v);
/* The CPUs a cgroup v2 cpu.max text ("max 100000" or "QUOTA PERIOD") allows, rounded
 * up; 0 when it sets no limit or cannot be read. */
int ks_cpu_max_limit(const char *text);
/* The CPUs a cgroup v1 quota allows (quota / period rounded up); 0 for no limit. */
int ks_cfs_limit(long long quota, long long period);
/* The cores this process may run on: its affinity mask, limited by its cgroup's CPU
 * quota; 1 .. KS_MAX_THREADS. */
int ks_default_threads();

/* ---- memory ------------------------------------------------------------------ */

/* What this process may still take, in bytes, under each limit; -1 where none is
 * set or none can be read. */
struct ks_memory_room {
  double available = -1;     /* MemAvailable of /proc/meminfo */
  double cgroup = -1;        /* memory.max less memory.current: the least over the cgroup and its parents */
  double address_space = -1; /* RLIMIT_AS less the address space in use */
};
/* The bytes of the "MemAvailable:" line of a /proc/meminfo text, -1 without one. */
double ks_meminfo_available(const char *text);
/* The bytes a cgroup's memory.max (or memory.current) text gives, -1 for "max" or none. */
double ks_memory_value(const char *text);
/* The room of this process now. */
ks_memory_room ks_memory_limits();
/* The least of the room's limits, -1 when none is known. */
double ks_least_room(const ks_memory_room &room);

/* The words of a call's memory message: "<subject> needs about 1.2 GB of memory
 * <what_for>, more than the ... this process can have (...); <advice>". */
struct ks_memory_call {
  const char *subject;  /* "the extraction" */
  const char *what_for; /* "for this image and these options" */
  const char *advice;   /* "a smaller image ... need less" */
};
/* The message refusing a need beyond the least room (empty when it fits or when no
 * limit is known): what the call needs and what each limit leaves. */
std::string ks_memory_refusal(double need, const ks_memory_room &room, const ks_memory_call &call);
/* The same message whatever the need. */
std::string ks_memory_text(double need, const ks_memory_room &room, const ks_memory_call &call);
/* The message of a call whose allocation failed although its estimate fit: "<subject>
 * ran out of memory <what_for>: it needed more than the about 1.2 GB it was
 * estimated to need, and this process can have ... (...); <advice>". */
std::string ks_memory_failure(double need, const ks_memory_room &room, const ks_memory_call &call);

#endif
