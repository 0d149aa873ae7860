// The CALS header reader: the raster type, orientation and image size from
// records 6 to 8 of the text header.
#include <ibgp4/gp4.h>

#include <cctype>

extern "C" const uint16_t HeaderFieldNameSizes[11] = {10, 10, 10, 7, 8, 8, 7, 9, 9, 10, 7};

namespace {

// Decimal conversion in the usual way (leading blanks and zeros, an optional
// sign, stops at the first non-digit); the value wraps in 32 bits instead of
// overflowing, and callers keep its low 16 bits.
int32_t ToNumber(const char *text) {
  while (std::isspace(static_cast<unsigned char>(*text))) text++;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10u + static_cast<uint32_t>(*text++ - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// Converts from the first digit 1 to 9 among the characters read into the
// field (a terminator left by a leading delimiter is passed over); a field
// without one is 0.
int32_t FromFirstSignificantDigit(const char *field, int32_t length) {
  for (int32_t i = 0; i < length; i++)
    if (field[i] >= '1' && field[i] <= '9') return ToNumber(field + i);
  return 0;
}

// Reads one field up to the delimiter or 127 characters and answers how
// many characters went into it (the index of its closing terminator).
int32_t ReadField(void *stream, char *buffer, int32_t delimiter) {
  const char mark = static_cast<char>(delimiter);
  int32_t position = 0;
  for (;;) {
    if (!stream || orxReadChar(stream, &buffer[position], 1) < 1) {
      buffer[position] = '\0';
      return position;
    }
    // A leading delimiter is passed over: it becomes a terminator and the
    // reading goes on.
    if (position == 0 && buffer[0] == mark) buffer[0] = '\0';
    if (buffer[position] == mark || position + 1 == CALS_FIELD_SIZE - 1) break;
    position++;
  }
  buffer[position + 1] = '\0';
  return position + 1;
}

void SkipToValue(void *stream, int record) {
  orxSeek(stream, record * CALS_RECORD_SIZE, 0);
  orxSeek(stream, HeaderFieldNameSizes[record], 1);
}

}  // namespace

extern "C" {

int32_t ReadHeaderField(void *stream, char *buffer, int32_t delimiter) {
  ReadField(stream, buffer, delimiter);
  return 0;
}

int32_t ReadHeader(void *stream, CalsHeader *header) {
  char field[CALS_FIELD_SIZE];

  SkipToValue(stream, 6);
  int32_t length = ReadField(stream, field, ' ');
  header->rasterType = static_cast<uint16_t>(FromFirstSignificantDigit(field, length));

  SkipToValue(stream, 7);
  ReadField(stream, field, ',');
  const int32_t pelPath = ToNumber(field);
  ReadField(stream, field, ' ');
  const int32_t lineProgression = ToNumber(field);
  if (pelPath == 0 && lineProgression == 270) header->orientation = 0;
  if (pelPath == 90 && lineProgression == 0) header->orientation = 1;

  SkipToValue(stream, 8);
  ReadField(stream, field, ',');
  header->pelsPerLine = static_cast<uint16_t>(ToNumber(field));
  length = ReadField(stream, field, ' ');
  header->lineCount = static_cast<uint16_t>(FromFirstSignificantDigit(field, length));
  return 0;
}

int32_t CheckHeader(const CalsHeader *header) {
  if (header->rasterType != 1) return -1;
  if (header->orientation != 0 && header->orientation != 1) return -1;
  // The driver's cells are signed 16-bit: larger images cannot be drawn.
  if (header->pelsPerLine > CALS_MAX_EXTENT || header->lineCount > CALS_MAX_EXTENT) return -1;
  return 0;
}

}  // extern "C"
