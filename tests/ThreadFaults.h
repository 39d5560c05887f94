#pragma once
// Faults of the threads around a job, made for real on one thread of the
// test process: a thread on which the system refuses to create threads (as
// in a process at its thread limit), and a thread that runs at idle
// priority without the right to raise priorities again (as in an
// unprivileged process). Only the calling thread and the threads it creates
// afterwards are affected.
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

// From now on clone and clone3 fail with EAGAIN on the calling thread. True
// when the filter is in place.
inline bool RefuseThreadCreationHere() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Drops the right to raise priorities (CAP_SYS_NICE) from the calling
// thread and puts it at idle priority. True when both took effect.
inline bool BecomeUnprivilegedIdleThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  if (syscall(SYS_capset, &header, data) != 0) return false;
  sched_param param{};
  return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
}

// Runs body on a thread of its own after prepare (one of the above) and
// waits for it; false when prepare failed.
inline bool RunOnFaultyThread(bool (*prepare)(), const std::function<void()>& body) {
  bool prepared = false;
  std::thread thread([&] {
    prepared = prepare();
    if (prepared) body();
  });
  thread.join();
  return prepared;
}
