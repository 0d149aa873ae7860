// Lending the window of a file or memory stream to a reader that takes its
// bytes one at a time (the Group 4 decoder), so that it need not call
// orxRead for every byte. Plain functions, outside the library's namespace.
#pragma once

#include <cstdint>

// Lends the unread bytes of the window of a file or memory stream,
// [*next, *end). False, lending nothing, for other kinds of stream or when no
// byte is waiting in the window. The stream must not be used until the loan
// is returned.
bool BorrowWindow(void *stream, const uint8_t **next, const uint8_t **end);
// Ends a loan: the bytes before `next` count as read.
void ReturnWindow(void *stream, const uint8_t *next);
