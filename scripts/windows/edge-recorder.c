/* Stands in for msedge.exe in the Wine tests, where Edge cannot run: appends the command line it
   was started with (UTF-8, one line) to the file %TESK_EDGE_RECORD% names, and ends. */
#include <windows.h>

int wmain(void) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"TESK_EDGE_RECORD", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const wchar_t* line = GetCommandLineW();
  int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, NULL, 0, NULL, NULL);
  char* text = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)bytes);
  if (text == NULL) return 1;
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text, bytes, NULL, NULL);
  text[bytes - 1] = '\n';
  DWORD written;
  BOOL ok = WriteFile(file, text, (DWORD)bytes, &written, NULL);
  CloseHandle(file);
  return ok ? 0 : 1;
}
