#ifndef SEATWATCH_MESSAGES_H_
#define SEATWATCH_MESSAGES_H_

// Writes a message to standard error after flushing standard output, so that
// a combined stream shows messages in the order in which they were written.
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // SEATWATCH_MESSAGES_H_
