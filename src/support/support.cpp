// Exported helpers that give callers outside the library the wide text form
// of a GUID, under the names of the Windows platform.
#include <cwchar>

#include "guid/guid.h"

extern "C" QUORVEL_API int support_StringFromCLSID(const GUID* guid, wchar_t** out) {
    if (guid == nullptr || out == nullptr) return QUORVEL_INVALID_ARGUMENT;
    const std::wstring text = GUID_To_WString(*guid);
    wchar_t* block = new wchar_t[text.size() + 1];
    std::wmemcpy(block, text.c_str(), text.size());
    block[text.size()] = L'\0';
    *out = block;
    return 0;
}

extern "C" QUORVEL_API int support_CoTaskMemFree(void* block) {
    delete[] static_cast<wchar_t*>(block);
    return 0;
}
