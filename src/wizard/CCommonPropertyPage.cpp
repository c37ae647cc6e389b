/*
 * Supplies the default Cancel handling, which closes the sheet.
 */
#include "wizard/CCommonPropertyPage.h"

#include "wizard/CTovrelSheet.h"

namespace tovrel {

void CCommonPropertyPage::OnCancel() { sheet_.Close(); }

}  // namespace tovrel
