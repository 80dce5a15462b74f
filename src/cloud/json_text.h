// Small helpers for the JSON texts the cloud session sends and receives.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

// Appends text to out as the contents of a JSON string: a double quote or backslash gets its
// backslash, control characters become \u00XX, every other byte is copied unchanged.
// Example: a"b\c -> a\"b\\c
void AppendJsonEscaped(std::string* out, const char* text);

// The number of characters AppendJsonEscaped appends for text (0 for null), so that a body
// can be sized before it is filled.
size_t JsonEscapedLength(const char* text);

// Builds the login body {"username":"u","password":"p"} with both texts escaped as JSON string
// contents. False (body left empty) when it would be longer than 51,200 characters: a cut
// body would be refused anyway and must not be sent.
bool BuildLoginBody(const char* user_name, const char* password, std::string* body);

// Takes a secret out of a JSON text before a JSON reader sees it. jsoncpp decodes every string
// into buffers of its own and frees them unwiped, out of its caller's reach; jsmn only points
// into the text. So: the last top-level member name of the JSON object in text (length bytes,
// changed in place) is read, when it is a JSON string, into *value with its escapes decoded
// as a reader decodes them (the buffer sized before it is filled), and the characters of every
// string value of that member in text are overwritten with blanks, so that text parsed
// afterwards reads "name" as a string of blanks (a reader keeps the last member of a name, and
// keys are compared as a reader decodes them). False, *value empty and text unchanged, when
// text does not tokenise as an object, holds a '/' outside its strings (a comment, which
// jsoncpp skips and jsmn does not know), has no such member, or its last one is not a string
// that decodes (a lone surrogate \uD800): a reader then reads the member from text itself.
// Example: {"jwt":"a\/b","ok":1} gives "a/b" and leaves {"jwt":"    ","ok":1}.
bool TakeStringMember(char* text, size_t length, const char* name, std::string* value);

// Parses text (length bytes, not necessarily terminated) with a reader that drops comments.
// False when it is not valid JSON.
bool ParseJsonText(const char* text, size_t length, Json::Value* root);

// Overwrites text's whole buffer with zeros, then empties it (the buffer stays for the next
// text): bodies, replies and the session's texts hold passwords and tokens, which leave memory
// as soon as they have served. The wipe is one the compiler keeps (platform::WipeMemory), and
// it covers the buffer's whole capacity, not only the text: a shorter text may have been put
// where a longer one was.
void WipeText(std::string* text);

// Replaces text with length bytes at data without leaving a copy of either behind: the old
// text is wiped and the buffer is sized before it is filled, so a reallocation frees only
// wiped memory. (A plain assignment frees the old buffer with the old text in it.)
void SetSecretText(std::string* text, const char* data, size_t length);
inline void SetSecretText(std::string* text, const std::string& from) {
    SetSecretText(text, from.data(), from.size());
}

// Appends length bytes at data to text. When the buffer must grow, the text moves into a new
// buffer of twice the size (at least what it then needs) and the old one is wiped before it
// is freed; a std::string left to grow by itself frees its old buffers with the text in them.
// Size the text first (reserve) where the final length is known.
void AppendSecretText(std::string* text, const char* data, size_t length);

// Copies text into a fixed-width field the way every text field of the user-data record is
// filled: zeros behind the text, no terminator when the text fills the whole field.
void CopyTextField(char* field, size_t field_size, const std::string& text);
