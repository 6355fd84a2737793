#include "settings/setting_dlg.h"

#include <commctrl.h>

#include "base/boundary.h"
#include "base/guids.h"
#include "base/module.h"
#include "diagnostics/format_text.h"
#include "settings/setting.h"

namespace {

constexpr int kFirstOfferedSize = kMinSampleSize;
constexpr int kOfferedSizeStep = 64;
constexpr int kSmallestWasapiSize = static_cast<int>(kWasapiBufferSizes.min);
constexpr double kSampleRateHz = 44100.0;

}  // namespace

bool IsVistaOrLater() { return WindowsVersion().dwMajorVersion >= 6; }

CSettingDlg::CSettingDlg(HRESULT* result, ISetting* settingsFace)
    : setting(nullptr), vistaOrLater(false), window(nullptr)
{
    HRESULT hr = E_POINTER;
    if (settingsFace != nullptr) {
        hr = settingsFace->QueryInterface(IID_ISetting, reinterpret_cast<void**>(&setting));
        if (FAILED(hr))
            setting = nullptr;
        else
            vistaOrLater = IsVistaOrLater();
    }
    if (result != nullptr)
        *result = hr;
}

CSettingDlg::~CSettingDlg()
{
    // A dialog that never reached Close still owns its reference.
    if (setting != nullptr)
        setting->Release();
}

INT_PTR CSettingDlg::ShowModal(std::atomic<HWND>* windowSlot, std::atomic<bool>* closeSlot)
{
    openWindow = windowSlot;
    closeAsked = closeSlot;
    // The trackbar class lives in the common controls.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    const int templateId = vistaOrLater ? IDD_SETTING_FULL : IDD_SETTING_SIZE_ONLY;
    return DialogBoxParamW(g_hModule, MAKEINTRESOURCEW(templateId), nullptr, SettingDlgProc,
                           reinterpret_cast<LPARAM>(this));
}

void CSettingDlg::FillList(int controlId, const NameTableRow* rows, int rowCount)
{
    for (int i = 0; i < rowCount; ++i) {
        // Index -1 appends, keeping the table order despite the sorted style.
        const LRESULT index = SendDlgItemMessageW(window, controlId, CB_INSERTSTRING,
                                                  static_cast<WPARAM>(-1),
                                                  reinterpret_cast<LPARAM>(rows[i].name));
        SendDlgItemMessageW(window, controlId, CB_SETITEMDATA, static_cast<WPARAM>(index),
                            static_cast<LPARAM>(rows[i].id));
    }
}

void CSettingDlg::SelectByData(int controlId, int data)
{
    const LRESULT count = SendDlgItemMessageW(window, controlId, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        if (SendDlgItemMessageW(window, controlId, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) ==
            data) {
            SendDlgItemMessageW(window, controlId, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
            return;
        }
    }
}

int CSettingDlg::SelectedData(int controlId) const
{
    const LRESULT index = SendDlgItemMessageW(window, controlId, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR)
        return 0;
    return static_cast<int>(
        SendDlgItemMessageW(window, controlId, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}

int CSettingDlg::SliderSize() const
{
    const LRESULT position = SendDlgItemMessageW(window, IDC_BUFFER_SLIDER, TBM_GETPOS, 0, 0);
    if (position < 0 || position >= static_cast<LRESULT>(bufferSizes.size()))
        return bufferSizes.empty() ? kDefaultSampleSize : bufferSizes.front();
    return bufferSizes[static_cast<size_t>(position)];
}

void CSettingDlg::OnInitDialog()
{
    if (setting == nullptr) {
        EndDialog(window, IDCANCEL);
        return;
    }
    int size = kDefaultSampleSize;
    if (FAILED(setting->GetDefSampleSize(&size))) {
        setting->Release();
        setting = nullptr;
        EndDialog(window, IDCANCEL);
        return;
    }
    if (size < kMinSampleSize || size > kMaxSampleSize)
        size = kDefaultSampleSize;

    bufferSizes.clear();
    for (int offered = kFirstOfferedSize; offered <= kMaxSampleSize; offered += kOfferedSizeStep)
        bufferSizes.push_back(offered);

    SetDlgItemInt(window, IDC_BUFFER_SIZE, static_cast<UINT>(size), FALSE);
    SendDlgItemMessageW(window, IDC_BUFFER_SLIDER, TBM_SETRANGE, TRUE,
                        MAKELPARAM(0, bufferSizes.size() - 1));
    for (size_t i = 0; i < bufferSizes.size(); ++i)
        if (bufferSizes[i] == size)
            SendDlgItemMessageW(window, IDC_BUFFER_SLIDER, TBM_SETPOS, TRUE,
                                static_cast<LPARAM>(i));

    if (vistaOrLater) {
        FillList(IDC_API_LIST, g_apiNameTable, 2);
        FillList(IDC_WASAPI_MODE_LIST, g_wasapiModeNameTable, 2);
        const int apiMode = ReadSetting(kKeyAPIMode, kDefaultAPIMode);
        SelectByData(IDC_API_LIST, ApiModeOf(apiMode));
        const int wasapiMode = ReadWASAPIMode();
        for (int i = 0; i < 2; ++i)
            if (g_wasapiModeNameTable[i].id == wasapiMode)
                SendDlgItemMessageW(window, IDC_WASAPI_MODE_LIST, CB_SETCURSEL,
                                    static_cast<WPARAM>(i), 0);
        // The packet counts in numeric order, each with its count as data.
        for (int packets = kMinKSPackets; packets <= kMaxKSPackets; ++packets) {
            wchar_t text[8];
            FormatText(text, 8, L"%d", packets);
            const LRESULT index = SendDlgItemMessageW(window, IDC_KS_PACKETS_LIST, CB_ADDSTRING, 0,
                                                      reinterpret_cast<LPARAM>(text));
            SendDlgItemMessageW(window, IDC_KS_PACKETS_LIST, CB_SETITEMDATA, static_cast<WPARAM>(index),
                                static_cast<LPARAM>(packets));
        }
        int packets = kDefaultKSPackets;
        if (FAILED(setting->GetKSPackets(&packets)))
            packets = kDefaultKSPackets;
        SelectByData(IDC_KS_PACKETS_LIST, packets);
        ShowLatency();
    }

    SendMessageW(window, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(LoadIconW(g_hModule, MAKEINTRESOURCEW(IDI_HOLBRIX))));
}

void CSettingDlg::OnSliderMoved()
{
    const LRESULT position = SendDlgItemMessageW(window, IDC_BUFFER_SLIDER, TBM_GETPOS, 0, 0);
    if (position >= 0 && position < static_cast<LRESULT>(bufferSizes.size()))
        SetDlgItemInt(window, IDC_BUFFER_SIZE, static_cast<UINT>(bufferSizes[position]), TRUE);
    ShowLatency();
}

void CSettingDlg::OnPacketsChosen() { ShowLatency(); }

void CSettingDlg::ShowLatency()
{
    if (!vistaOrLater || setting == nullptr)
        return;
    // The size the display shows: a hand-edited one that the slider does
    // not offer is what the driver would use.
    BOOL read = FALSE;
    const int shown = static_cast<int>(GetDlgItemInt(window, IDC_BUFFER_SIZE, &read, FALSE));
    const int size = read ? shown : SliderSize();
    long input = 0, output = 0;
    wchar_t text[kShortTextChars];
    if (SUCCEEDED(setting->GetKSLatencies(size, SelectedData(IDC_KS_PACKETS_LIST), &input, &output)))
        FormatText(text, kShortTextChars, L"KS latency: input %.1f ms, output %.1f ms",
                   static_cast<double>(input) * 1000.0 / kSampleRateHz,
                   static_cast<double>(output) * 1000.0 / kSampleRateHz);
    else
        text[0] = L'\0';
    SetDlgItemTextW(window, IDC_LATENCY_TEXT, text);
}

void CSettingDlg::Close(int result)
{
    if (setting != nullptr) {
        int size = SliderSize();
        setting->SetDefSampleSize(size);
        if (vistaOrLater && g_pSetting != nullptr) {
            const int apiMode = SelectedData(IDC_API_LIST);
            g_pSetting->WriteAPIMode(apiMode);
            g_pSetting->WriteWASAPIMode(SelectedData(IDC_WASAPI_MODE_LIST));
            setting->SetKSPackets(SelectedData(IDC_KS_PACKETS_LIST));
            if (apiMode == API_MODE_WASAPI && size < kSmallestWasapiSize) {
                for (int offered : bufferSizes) {
                    if (offered >= kSmallestWasapiSize) {
                        setting->SetDefSampleSize(offered);
                        break;
                    }
                }
            }
        }
        setting->Release();
        setting = nullptr;
    }
    EndDialog(window, result);
}

namespace {

INT_PTR DispatchDialogMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CSettingDlg* dialog = nullptr;
    if (message == WM_INITDIALOG) {
        dialog = reinterpret_cast<CSettingDlg*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        if (dialog != nullptr)
            dialog->AttachWindow(window);
    } else {
        dialog = reinterpret_cast<CSettingDlg*>(GetWindowLongPtrW(window, DWLP_USER));
        if (message == WM_NCDESTROY)
            SetWindowLongPtrW(window, DWLP_USER, 0);
    }
    if (dialog == nullptr)
        return 0;

    switch (message) {
    case WM_INITDIALOG:
        dialog->OnInitDialog();
        return 1;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
            dialog->Close(LOWORD(wParam));
        else if (LOWORD(wParam) == IDC_KS_PACKETS_LIST && HIWORD(wParam) == CBN_SELCHANGE)
            dialog->OnPacketsChosen();
        return 0;
    case WM_HSCROLL:
        if (lParam != 0 && GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == IDC_BUFFER_SLIDER)
            dialog->OnSliderMoved();
        return 0;
    default:
        return 0;
    }
}

}  // namespace

INT_PTR CALLBACK SettingDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Nothing thrown may unwind through the system's dialog code. A dialog
    // that could not be filled in is not left on screen half made.
    INT_PTR answer = 0;
    const bool handled = Guarded(false, [&] {
        answer = DispatchDialogMessage(window, message, wParam, lParam);
        return true;
    });
    if (!handled && message == WM_INITDIALOG)
        EndDialog(window, IDCANCEL);
    return answer;
}
