// Node keys, component identifiers and topics as NATS subject tokens. A
// subject token may not be empty and may not hold '.', '*', '>' or white
// space; the keys are any text. Letters, digits and '-' stand for
// themselves, every other byte becomes '_' and two upper-case hex digits,
// and the empty text becomes "_". The mapping is one-to-one, and a token
// never holds "__" nor ends in '_', so "__" can join two tokens into one
// name (a durable consumer's) that still names them both.
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_SUBJECT_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_SUBJECT_H_

#include <string>

namespace qvrt {

std::string subjectToken(const std::string& text);

// True when `subject` is a valid literal subject: tokens of letters, digits,
// '-' and '_' joined by single dots.
bool isPlainSubject(const std::string& subject);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_SUBJECT_H_
