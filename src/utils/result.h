// Result codes: the error service (last error per thread, ignore set,
// result texts, error listeners).
#pragma once

#include "utils/types.h"

namespace Utils {

// An error listener is told of every raised code that is not ignored.
class ErrorListener {
public:
  virtual ~ErrorListener() {}
  virtual void onError(ZyResult code) = 0;
};

// Records code as the calling thread's last error, logs it unless it is
// ignored, tells the listeners and answers code unchanged.
ZyResult raiseError(ZyResult code);

// The calling thread's last raised code (0 when it never raised).
ZyResult lastError();
void clearLastError();

// Calls nest: a code stays ignored until every ignoreError has its
// unignoreError.
void ignoreError(ZyResult code);
void unignoreError(ZyResult code);

// The registered text of code, or "Failure #0x%08x" / "Success #0x%08x" in
// a shared buffer valid until the next call.
const char* resultText(ZyResult code);

// The first registration of a code wins; answers whether text was added.
bool registerResultText(ZyResult code, const char* text);
void unregisterResultText(ZyResult code);

// Registers a text for as long as the (static) object lives.
class ResultTextRegistrar {
public:
  ResultTextRegistrar(ZyResult code, const char* text)
      : m_code(code), m_registered(registerResultText(code, text)) {}
  // A refused registration leaves the first registrar's text in place.
  ~ResultTextRegistrar() {
    if (m_registered) unregisterResultText(m_code);
  }

private:
  ZyResult m_code;
  bool m_registered;
};

// Listeners stay owned by whoever registers them.
void addErrorListener(ErrorListener* listener);
void removeErrorListener(ErrorListener* listener);

}  // namespace Utils
