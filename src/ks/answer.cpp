#include "ks/answer.h"

#include <cstddef>
#include <cstring>

bool ReadMultipleItem(const BYTE* answer, ULONG answerBytes, ULONG itemSize, KsItemList* list)
{
    *list = KsItemList();
    if (answer == nullptr || answerBytes < sizeof(KSMULTIPLE_ITEM))
        return false;
    KSMULTIPLE_ITEM header;
    memcpy(&header, answer, sizeof(header));
    if (header.Size < sizeof(KSMULTIPLE_ITEM) || header.Size > answerBytes)
        return false;
    list->items = answer + sizeof(KSMULTIPLE_ITEM);
    list->bytes = header.Size - sizeof(KSMULTIPLE_ITEM);
    list->count = header.Count;
    if (itemSize != 0 && list->count > list->bytes / itemSize)
        list->count = list->bytes / itemSize;
    return true;
}

bool NextDataRange(const BYTE** cursor, ULONG* remaining, const KSDATARANGE** range)
{
    if (*cursor == nullptr || *remaining < sizeof(KSDATARANGE))
        return false;
    ULONG formatSize;
    memcpy(&formatSize, *cursor + offsetof(KSDATARANGE, FormatSize), sizeof(formatSize));
    // A FormatSize below a whole range could not move the walk forward.
    if (formatSize < sizeof(KSDATARANGE) || formatSize > *remaining)
        return false;
    *range = reinterpret_cast<const KSDATARANGE*>(*cursor);
    *cursor += formatSize;
    *remaining -= formatSize;
    return true;
}
