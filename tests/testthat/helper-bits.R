# Bit patterns of doubles, as hexadecimal strings, most significant byte first.
bits <- function(x) {
  raw <- writeBin(as.double(x), raw(), size = 8, endian = "big")
  vapply(split(raw, rep(seq_along(x), each = 8)),
         function(b) paste(format(b), collapse = ""), "", USE.NAMES = FALSE)
}

# Whether two double vectors hold the same bits, NaN payloads included: quick
# on millions of elements.
same_bits <- function(x, y) identical(writeBin(x, raw()), writeBin(y, raw()))
# It needs base R alone: so a child given it as an argument gets the rule
# itself, and not this session's helpers with it.
environment(same_bits) <- baseenv()

from_bits <- function(hex) {
  vapply(hex, function(h) {
    bytes <- as.raw(strtoi(substring(h, seq(1, 15, 2), seq(2, 16, 2)), 16L))
    readBin(bytes, "double", size = 8, endian = "big")
  }, 0, USE.NAMES = FALSE)
}

# The neighbouring double of a finite, non-zero x: away from zero when
# `away` is TRUE, towards it otherwise.
neighbour <- function(x, away = TRUE) {
  b <- as.integer(writeBin(x, raw(), size = 8, endian = "big"))
  step <- if (away) 1L else -1L
  for (k in 8:1) {
    b[k] <- b[k] + step
    if (b[k] >= 0L && b[k] <= 255L) break
    b[k] <- b[k] %% 256L
  }
  readBin(as.raw(b), "double", size = 8, endian = "big")
}
