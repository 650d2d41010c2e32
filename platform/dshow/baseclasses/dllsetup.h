// Self-registration of the module's classes: COM server keys for every template, and the filter
// setup data of templates that have some, through the filter mapper.
#pragma once

#include "platform/dshow/baseclasses/combase.h"

// Registers (TRUE) or unregisters (FALSE) every template of g_Templates: registering writes
// HKEY_CLASSES_ROOT\CLSID\{clsid} (default value the template name) with its InprocServer32 key
// (the module's path, ThreadingModel "Both"), then registers the templates' filter setup data;
// unregistering removes the setup data first, then the CLSID key trees.
HRESULT AMovieDllRegisterServer2(BOOL doRegister);

// The COM server keys of one class.
HRESULT AMovieSetupRegisterServer(CLSID server, LPCWSTR description, LPCWSTR fileName,
                                  LPCWSTR threadingModel = u"Both", LPCWSTR serverType = u"InprocServer32");
HRESULT AMovieSetupUnregisterServer(CLSID server);

// The filter mapper pass of server registration: makes a mapper (COM initialised around it) and
// registers or unregisters the setup data of the templates that have some. Fails when no mapper
// can be made.
HRESULT AMovieSetupRegisterTemplates(const CFactoryTemplate* templates, int count, BOOL doRegister);

// Registers or unregisters one filter's setup data with a filter mapper of its own (COM
// initialised around the call).
HRESULT AMovieSetupRegisterFilterWithMapper(const AMOVIESETUP_FILTER* setup, BOOL doRegister);

// Filters that register setup data through IFilterMapper2 go into this category.
inline constexpr GUID CLSID_LegacyAmFilterCategory = {
    0x083863F1, 0x70DE, 0x11D0, {0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
