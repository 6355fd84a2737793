#pragma once
// Reading the device's list answers without trusting them: every count and
// size in an answer is checked against the bytes that actually arrived.
#include <windows.h>

#include <ks.h>

// The items of a KSMULTIPLE_ITEM answer. With itemSize 0 (items of varying
// size, such as data ranges) count is the header's and bytes bound the walk.
struct KsItemList {
    ULONG count = 0;
    const BYTE* items = nullptr;
    ULONG bytes = 0;  // bytes after the header that belong to the list
};

// False when the answer is not a list: shorter than its header, or a header
// Size below the header's own size or beyond the bytes received. Otherwise
// the count is cut to the whole items that lie inside the answer.
bool ReadMultipleItem(const BYTE* answer, ULONG answerBytes, ULONG itemSize, KsItemList* list);

// Steps a data-range walk: true with the range at *cursor when a whole range
// (at least a KSDATARANGE, and its own FormatSize) lies inside the *remaining
// bytes, then moves past it. False ends the walk.
bool NextDataRange(const BYTE** cursor, ULONG* remaining, const KSDATARANGE** range);
