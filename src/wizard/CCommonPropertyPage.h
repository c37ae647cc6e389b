#pragma once
// What every wizard page is to the sheet: the page events the sheet routes to it. A page keeps
// a reference to its sheet; the front-end draws every page on a white background with the side
// picture at its left. User-interface thread only.

namespace tovrel {

class CTovrelSheet;

class CCommonPropertyPage {
 public:
  // `sheet` must outlive the page.
  explicit CCommonPropertyPage(CTovrelSheet& sheet) : sheet_(sheet) {}
  virtual ~CCommonPropertyPage() = default;
  CCommonPropertyPage(const CCommonPropertyPage&) = delete;
  CCommonPropertyPage& operator=(const CCommonPropertyPage&) = delete;

  // The page is shown.
  virtual void Activate() {}
  // The page is left (another page is shown, or the wizard closes).
  virtual void Deactivate() {}
  // The wizard's Next button while the page is shown.
  virtual void OnNext() {}
  // The wizard's Finish button while the page is shown.
  virtual void OnFinish() {}
  // The wizard's Cancel button while the page is shown; closes the wizard unless the page
  // does more.
  virtual void OnCancel();

 protected:
  CTovrelSheet& Sheet() const { return sheet_; }

 private:
  CTovrelSheet& sheet_;
};

}  // namespace tovrel
