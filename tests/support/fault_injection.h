// Fault injection of the host services: wrappers around every service the
// plug-in is given that fail the Nth faultable call, counted across all of
// them and across the plug-in's own fallible allocations. Each failure looks
// the way its interface says one looks (NULL, a negative code), and the
// wrapped service does nothing for a failed call.
//
// Calls that only wait for work (a queue's Pop, the reliable transmit's
// Receive) and the reading operations are never failed: a failure there
// means "nothing yet", which changes nothing but the timing.
#ifndef QVMDB_TESTS_SUPPORT_FAULT_INJECTION_H_
#define QVMDB_TESTS_SUPPORT_FAULT_INJECTION_H_

#include <string>

#include "host/esb.h"
#include "host/mc_client.h"
#include "host/packer.h"
#include "host/qvdb.h"
#include "host/rtransmit.h"

namespace qvfault {

// The shared countdown. Disarmed, no call fails. Safe for any thread.
// Arms the countdown: the nth faultable call from now on fails, and only it.
void arm(long nth);
// Arms it for calls named `what` (a literal) only: the nth of them fails.
void armAt(const char* what, long nth = 1);
// Stops failing and counting.
void disarm();
// Whether the armed countdown reached its call, and which call that was
// ("qvdb.getConnection", "allocation", ...; "" when none fired).
bool fired();
std::string firedAt();
// True when the current call is the one to fail; counts it. Used by the
// wrappers and by the allocation hook.
bool failHere(const char* what);

// Sends that go wrong without a word, counted apart from the countdown
// above: the nth notice published on the centre or handed to the reliable
// transmit from now on is taken and never delivered (kLose), or delivered
// twice (kRepeat). Only the wrappers' publishes and sends count.
enum class Quiet { kLose, kRepeat };
void armQuiet(Quiet how, long nth = 1);
// Whether the armed quiet fault reached its send.
bool quietFired();

// Wrappers. Each borrows its inner service, which must outlive it; the
// wrapper itself is owned by the test (reference calls count nothing).
IQVDBService* wrapQVDB(IQVDBService* inner);
IPackService* wrapPackService(IPackService* inner);
IESBMessageFactory* wrapEsbFactory(IESBMessageFactory* inner);
// `copies` (may be NULL: no repeat) makes the second message of a repeat.
IRTransmit* wrapRTransmit(IRTransmit* inner, IESBMessageFactory* copies = nullptr);
// The core service of the message centre: the client reached through it is
// wrapped.
IKnown* wrapCore(IKnown* inner);
// A packer of the host (a management reply) handed to the plug-in. Owned by
// the caller, released once; releases `inner` with it.
IPacker* wrapPacker(IPacker* inner);
// Gives a wrapper of the above back.
void destroy(IKnown* wrapper);

}  // namespace qvfault

#endif  // QVMDB_TESTS_SUPPORT_FAULT_INJECTION_H_
