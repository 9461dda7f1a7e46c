#pragma once

#include <p11-kit/pkcs11.h>

// The one piece of PKCS#11 3.0 that a 2.40 header lacks: the interface record and the exported
// C_GetInterface. The function list an interface points at starts with the 2.40 layout, so a
// caller that only uses 2.40 functions reads it as a CK_FUNCTION_LIST.
extern "C" {

struct CK_INTERFACE {
  CK_CHAR* pInterfaceName;
  CK_VOID_PTR pFunctionList;
  CK_FLAGS flags;
};

using CK_C_GetInterface = CK_RV (*)(CK_UTF8CHAR* interface_name, CK_VERSION* version,
                                    CK_INTERFACE** interface, CK_FLAGS flags);
}
