// Texts of the two LRPC code families and the signing-mode names.
#include <strings.h>

#include "lrpc/lrpc.h"

namespace {

// Indexed by code minus 200, so its eight entries stand for codes 200 through 207 in order. A new
// code needs its text at the matching position and a wider range check in lrpc_msg_error_text.
const char* const kMsgTexts[] = {
    "Out of memory",     "Unexpected data", "Incorrect data type", "At end of message", "Message not completed",
    "Encryption type not supported", "Encryption or decryption error", "Message invalid",
};

// Indexed by code minus 401, so the 28 entries stand for codes 401 through 428. Their order must
// follow the code numbers exactly.
const char* const kSessionTexts[] = {
    "Socket path does not exist",
    "Cannot open socket",
    "Wrong protocol in handshake",
    "Message table version mismatch",
    "Socket closed",
    "Socket error",
    "Invalid message handle or operation",
    "Out of memory",
    "Timeout during operation",
    "Process authentication failed",
    "Process identity is not known at this point",
    "Bad or invalid session handle",
    "A timeout value is required",
    "Bad magic number in communication, potential network or byte order issue",
    "Temporary storage is running out of space",
    "Cannot open file",
    "File operation error",
    "Bad message length",
    "Timeout while connecting",
    "Bad or invalid message header",
    "Bad or invalid message length",
    "Message version mismatch",
    "Message sequence number mismatch",
    "Module is not implemented",
    "Access denied",
    "Signing is disabled",
    "Parameter is invalid",
    "Will retry",
};

}  // namespace

const char* lrpc_msg_error_text(int code) {
  // Codes outside the table, 0 included, give null rather than a text. For example, 206 maps to
  // entry 6, "Encryption or decryption error".
  if (code < 200 || code > 207) return nullptr;
  return kMsgTexts[code - 200];
}

const char* lrpc_session_error_text(int code) {
  if (code < 401 || code > 428) return nullptr;
  return kSessionTexts[code - 401];
}

// The match ignores case, so "Required" turns signing on as required. Null and any text not listed
// fall back to disabled, so "yes" gives disabled.
int lrpc_signing_mode(const char* text) {
  if (text == nullptr) return LRPC_SIGN_DISABLED;
  if (strcasecmp(text, "required") == 0) return LRPC_SIGN_REQUIRED;
  if (strcasecmp(text, "allowed") == 0) return LRPC_SIGN_ALLOWED;
  return LRPC_SIGN_DISABLED;
}
