// Small helpers for the JSON texts the cloud session sends and receives.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

// Appends text to out as the contents of a JSON string: a double quote or backslash gets its
// backslash, control characters become \u00XX, every other byte is copied unchanged.
// Example: a"b\c -> a\"b\\c
void AppendJsonEscaped(std::string* out, const char* text);

// Builds the login body {"username":"u","password":"p"} with both texts escaped as JSON string
// contents. False (body left empty) when it would be longer than 51,200 characters: a cut
// body would be refused anyway and must not be sent.
bool BuildLoginBody(const char* user_name, const char* password, std::string* body);

// Parses text (length bytes, not necessarily terminated) with a reader that drops comments.
// False when it is not valid JSON.
bool ParseJsonText(const char* text, size_t length, Json::Value* root);

// Overwrites text with zeros, then empties it: bodies and replies hold passwords and tokens,
// which leave memory as soon as they have served.
void WipeText(std::string* text);

// Copies text into a fixed-width field the way every text field of the user-data record is
// filled: zeros behind the text, no terminator when the text fills the whole field.
void CopyTextField(char* field, size_t field_size, const std::string& text);
