// The CALS header reader: the raster type, orientation and image size from
// records 6 to 8 of the text header.
#include <ibgp4/gp4.h>

#include <algorithm>
#include <cctype>
#include <cstring>

extern "C" const uint16_t HeaderFieldNameSizes[11] = {10, 10, 10, 7, 8, 8, 7, 9, 9, 10, 7};

namespace {

// A header number as written. The stored fields keep the low 16 bits of the
// value wrapped in 32 bits; whether the number itself fits a 16-bit field is
// told apart, so that 70000 is not taken for 4464.
struct Number {
  int32_t wrapped = 0;  // the value modulo 2^32
  bool fits = true;     // 0 to 65535 as written
  int32_t end = 0;      // characters of the text up to the last digit
};

// Decimal conversion in the usual way: leading blanks and zeros, an optional
// sign, up to the first non-digit.
Number ParseNumber(const char *text) {
  const char *start = text;
  while (std::isspace(static_cast<unsigned char>(*text))) text++;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  uint32_t exact = 0;  // stops growing once above 65535
  while (*text >= '0' && *text <= '9') {
    const uint32_t digit = static_cast<uint32_t>(*text++ - '0');
    value = value * 10u + digit;
    if (exact <= 0xFFFF) exact = exact * 10u + digit;
  }
  Number number;
  number.wrapped = static_cast<int32_t>(negative ? 0u - value : value);
  number.fits = exact <= 0xFFFF && (!negative || exact == 0);
  number.end = static_cast<int32_t>(text - start);
  return number;
}

int32_t ToNumber(const char *text) { return ParseNumber(text).wrapped; }

// Converts from the first digit 1 to 9 among the characters read into the
// field (a terminator left by a leading delimiter is passed over); a field
// without one is 0, ending where the field starts.
Number FromFirstSignificantDigit(const char *field, int32_t length) {
  for (int32_t i = 0; i < length; i++) {
    if (field[i] >= '1' && field[i] <= '9') {
      Number number = ParseNumber(field + i);
      number.end += i;
      return number;
    }
  }
  return Number{};
}

// Reads one field up to the delimiter or 127 characters and answers how
// many characters went into it (the index of its closing terminator). The
// end of the data ends the field; a read that fails ends it too and sets
// *failed, so that a field cut by an I/O error is never taken for a shorter
// value ("33" read as "3").
int32_t ReadField(void *stream, char *buffer, int32_t delimiter, bool *failed) {
  const char mark = static_cast<char>(delimiter);
  int32_t position = 0;
  for (;;) {
    const int32_t got = stream ? orxRead(stream, &buffer[position], 1) : 0;
    if (got < 1) {
      if (got < 0) *failed = true;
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

// Positions the stream at the value of a record; a seek that fails (-1)
// sets *failed. Only the failure counts: a host's procedure may answer a
// seek that moved with some other value, even a negative one.
void SkipToValue(void *stream, int record, bool *failed) {
  if (orxSeek(stream, record * CALS_RECORD_SIZE, SEEK_SET) == -1 ||
      orxSeek(stream, HeaderFieldNameSizes[record], SEEK_CUR) == -1)
    *failed = true;
}

}  // namespace

extern "C" {

int32_t ReadHeaderField(void *stream, char *buffer, int32_t delimiter) {
  bool failed = false;
  ReadField(stream, buffer, delimiter, &failed);
  return 0;
}

int32_t ReadHeader(void *stream, CalsHeader *header) {
  char field[CALS_FIELD_SIZE];
  bool failed = false;  // a read or a seek of the header failed

  SkipToValue(stream, 6, &failed);
  int32_t length = ReadField(stream, field, ' ', &failed);
  // A type number too large for its field is no type at all: it reads as 0,
  // never as its low 16 bits (65537 would pass for type 1).
  const Number type = FromFirstSignificantDigit(field, length);
  header->rasterType = type.fits ? static_cast<uint16_t>(type.wrapped) : 0;

  SkipToValue(stream, 7, &failed);
  ReadField(stream, field, ',', &failed);
  const int32_t pelPath = ToNumber(field);
  ReadField(stream, field, ' ', &failed);
  const int32_t lineProgression = ToNumber(field);
  if (pelPath == 0 && lineProgression == 270) header->orientation = 0;
  if (pelPath == 90 && lineProgression == 0) header->orientation = 1;

  SkipToValue(stream, 8, &failed);
  const int32_t widthLength = ReadField(stream, field, ',', &failed);
  const bool comma = widthLength > 0 && field[widthLength - 1] == ',';
  const Number width = ParseNumber(field);
  header->pelsPerLine = static_cast<uint16_t>(width.wrapped);
  length = ReadField(stream, field, ' ', &failed);
  Number lines = FromFirstSignificantDigit(field, length);
  // The count is taken from its first significant digit, so a minus sign
  // before it would be passed over: "-2" is no count of lines.
  if (std::memchr(field, '-', static_cast<size_t>(std::max(lines.end - 1, 0))) != nullptr) lines.fits = false;
  header->lineCount = static_cast<uint16_t>(lines.wrapped);

  // The pair must stand in record 8 itself: a size record without its comma
  // would take its line count from the records after it. A number that does
  // not fit its 16-bit field is not cut to one that does.
  const int32_t room = CALS_RECORD_SIZE - HeaderFieldNameSizes[8];
  const bool inRecord = comma && widthLength <= room && widthLength + lines.end <= room;
  return inRecord && width.fits && lines.fits && !failed ? 0 : -1;
}

int32_t CheckHeader(const CalsHeader *header) {
  if (header->rasterType != 1) return -1;
  if (header->orientation != 0 && header->orientation != 1) return -1;
  // The driver's cells are signed 16-bit: larger images cannot be drawn. An
  // image without pixels or lines has nothing to draw: a file cut inside its
  // header reads as one.
  if (header->pelsPerLine > CALS_MAX_EXTENT || header->lineCount > CALS_MAX_EXTENT) return -1;
  if (header->pelsPerLine == 0 || header->lineCount == 0) return -1;
  return 0;
}

}  // extern "C"
