// Writing the management functions' replies.
//
// The host's packer refuses a text longer than its field's declared width,
// and a value that is refused leaves its field empty, so that every later
// value of the reply would land one field early and the reply could not be
// finished. Texts are therefore put so that they always fit.
#ifndef QVMDB_MANAGE_REPLY_FIELDS_H_
#define QVMDB_MANAGE_REPLY_FIELDS_H_

#include "host/packer.h"

// The width of every field the management functions declare.
constexpr int32 kReplyFieldWidth = 255;

// Puts `text` (NULL counts as "") as the next value; when the packer refuses
// it, the text cut to `width` bytes (never inside a two-byte character), and
// when that is refused too, the empty text, so that the field is filled.
void putFittingText(IPacker* response, const char* text, int32 width = kReplyFieldWidth);

// The status reply: the fields "error_no" and "error_info" and one row.
void putStatusReply(IPacker* response, int32 number, const char* text);

#endif  // QVMDB_MANAGE_REPLY_FIELDS_H_
