// The LRPC wire library: sessions to a local daemon over a Unix stream
// socket, typed message bodies, signing and error codes. Never throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lrpc/message_table.h"

// Message-level codes.
enum : int {
  LRPC_MSG_NOMEM = 200,
  LRPC_MSG_UNEXPECTED = 201,
  LRPC_MSG_BADTYPE = 202,
  LRPC_MSG_END = 203,
  LRPC_MSG_INCOMPLETE = 204,
  LRPC_MSG_CIPHER_SUITE = 205,
  LRPC_MSG_CRYPTO = 206,
  LRPC_MSG_INVALID = 207,
};

// Session-level codes.
enum : int {
  LRPC_NOPATH = 401,
  LRPC_NOSOCKET = 402,
  LRPC_PROTOCOL = 403,
  LRPC_VERSION = 404,
  LRPC_CLOSED = 405,
  LRPC_SOCKET_ERROR = 406,
  LRPC_BAD_MESSAGE = 407,
  LRPC_NOMEM = 408,
  LRPC_TIMEOUT = 409,
  LRPC_AUTH_FAILED = 410,
  LRPC_IDENTITY_UNKNOWN = 411,
  LRPC_BAD_SESSION = 412,
  LRPC_BAD_MAGIC = 414,
  LRPC_FILE_OPEN = 416,
  LRPC_FILE_ERROR = 417,
  LRPC_BAD_LENGTH = 418,
  LRPC_CONNECT_TIMEOUT = 419,
  LRPC_BAD_HEADER_LENGTH = 421,
  LRPC_PID_MISMATCH = 422,
  LRPC_SEQUENCE = 423,
  LRPC_NOT_IMPLEMENTED = 424,
  LRPC_ACCESS_DENIED = 425,
  LRPC_SIGNING_REFUSED = 426,
  LRPC_BAD_PARAMETER = 427,
};

// Value tags of a message body.
enum : uint8_t {
  LRPC_TAG_END = 0,
  LRPC_TAG_BOOL = 1,
  LRPC_TAG_INT32 = 2,
  LRPC_TAG_UINT32 = 3,
  LRPC_TAG_STRING = 4,
  LRPC_TAG_STRING2 = 5,
  LRPC_TAG_BLOB = 6,
  LRPC_TAG_STRING_SET = 7,
  LRPC_TAG_KV_SET = 8,
  LRPC_TAG_ENCRYPTED = 9,
};

inline constexpr uint32_t LRPC_MAGIC = 0xABCD8012u;
inline constexpr uint32_t LRPC_NULL_LENGTH = 0xFFFFFFFFu;
inline constexpr uint32_t LRPC_V5_HEADER = 48;
inline constexpr uint32_t LRPC_DEFAULT_MAX_BODY = 1048576;

// Signing modes asked for by a caller.
enum : int { LRPC_SIGN_DISABLED = 0, LRPC_SIGN_ALLOWED = 1, LRPC_SIGN_REQUIRED = 2 };

struct LrpcSession;
struct LrpcMessage;

// ---- sessions --------------------------------------------------------------

LrpcSession* lrpc_open_session(const char* path, const MessageTable* table, unsigned connectTimeout,
                               unsigned timeout, char* diag, size_t diagSize, int version, int signingMode,
                               int* code);
LrpcSession* lrpc_open_session(const char* path, const MessageTable* table, unsigned connectTimeout,
                               unsigned timeout, int version, int signingMode, int* code);
void lrpc_close_session(LrpcSession* session);
// One exchange; the reply belongs to the caller (null for one-way messages and failures).
LrpcMessage* lrpc_send_and_wait(LrpcSession* session, LrpcMessage* request, unsigned timeout, int* code);
// Whether signing was negotiated on for this session.
bool lrpc_session_signed(const LrpcSession* session);

int lrpc_signing_mode(const char* text);
const char* lrpc_session_error_text(int code);
const char* lrpc_msg_error_text(int code);

// ---- messages --------------------------------------------------------------

LrpcMessage* lrpc_msg_create(uint32_t id, const MessageTable* table, uint32_t headerReserve, int* code);
void lrpc_msg_free(LrpcMessage* msg);
int lrpc_msg_finish(LrpcMessage* msg);
int lrpc_msg_id(const LrpcMessage* msg, uint16_t* id);
// Builds a finished message from a received body (id, values, tag 0); 207 when the body is rejected.
LrpcMessage* lrpc_msg_from_body(const MessageTable* table, uint32_t headerReserve, const uint8_t* body,
                                size_t length, int* code);
// Checks a received body before any read: tags 0..9, payloads inside, tag 0 last.
bool lrpc_body_valid(const uint8_t* body, size_t length);
// The finished bytes: header reserve followed by the body.
const uint8_t* lrpc_msg_bytes(const LrpcMessage* msg, size_t* length);

int lrpc_msg_add_bool(LrpcMessage* msg, int value);
int lrpc_msg_add_int32(LrpcMessage* msg, int32_t value);
int lrpc_msg_add_uint32(LrpcMessage* msg, uint32_t value);
int lrpc_msg_add_string(LrpcMessage* msg, const char* value);  // null writes a null string
int lrpc_msg_add_string2(LrpcMessage* msg, const char* value);
int lrpc_msg_add_blob(LrpcMessage* msg, const void* data, uint32_t length);  // null data writes a null blob
int lrpc_msg_add_string_set(LrpcMessage* msg, const char* const* values);  // null-terminated array
int lrpc_msg_begin_string_set(LrpcMessage* msg);
int lrpc_msg_add_to_string_set(LrpcMessage* msg, const char* value);
int lrpc_msg_add_kv_set(LrpcMessage* msg, const char* const* pairs);  // key, value, ..., null, null
int lrpc_msg_begin_kv_set(LrpcMessage* msg);
int lrpc_msg_add_to_kv_set(LrpcMessage* msg, const char* key, const char* value);
int lrpc_msg_add_encrypted(LrpcMessage* msg, const void* plain, uint32_t length);

int lrpc_msg_read_bool(LrpcMessage* msg, int* value);
int lrpc_msg_read_int32(LrpcMessage* msg, int32_t* value);
int lrpc_msg_read_uint32(LrpcMessage* msg, uint32_t* value);
int lrpc_msg_read_string(LrpcMessage* msg, char** value);  // null for a null string; free with lrpc_free
int lrpc_msg_read_blob(LrpcMessage* msg, void** data, uint32_t* length);
int lrpc_msg_read_string_set(LrpcMessage* msg, char*** values);  // free with lrpc_free_string_set
int lrpc_msg_read_kv_set(LrpcMessage* msg, char*** pairs);       // free with lrpc_free_kv_set
// Deciphered plain text; free with lrpc_free_secret.
int lrpc_msg_read_encrypted(LrpcMessage* msg, uint8_t** plain, uint32_t* length);

void lrpc_free(void* p);
void lrpc_free_string_set(char** values);
void lrpc_free_kv_set(char** pairs);  // zeroes every key and value first
void lrpc_free_secret(uint8_t* plain, uint32_t length);

// ---- shared keys ------------------------------------------------------------
// The 16 cipher keys and the signing mask come from a root-only key file.
// Without a good key file, signing and enciphering fail; nothing is built in.

// Where the keys are read from on first need (default: the fallback of the
// lrpc.keys.file setting, vx::kLrpcKeyFile).
void lrpc_keys_set_path(const char* path);
// Reads the key file now; 0, or LRPC_FILE_OPEN / LRPC_FILE_ERROR with the reason in lrpc_keys_error().
int lrpc_keys_load();
// The reason the last load failed, empty after a good one.
const char* lrpc_keys_error();
// Creates the key file with random keys (mode 0600, exclusively); 0 when created or already present.
int lrpc_keys_create(const char* path, char* error, size_t errorSize);
