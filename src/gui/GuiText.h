#pragma once
// The logic's texts on widgets.

#include <QString>
#include <string>

namespace tovrel::gui {

// UTF-8 text as a QString, with "\r\n" line ends made "\n".
QString ToQt(const std::string& text);
std::string FromQt(const QString& text);
// A text with "&" access keys for a label that is no control's buddy: the key underlined, as a
// plain label shows it, "&&" as one "&", and the rest escaped for rich text.
QString MnemonicHtml(const std::string& text);
// "Binary Images (*.bin)|*.bin" (description and pattern pairs, "|" between) as a file
// dialog's filter, one "description (patterns)" per line.
QString FileDialogFilter(const std::string& filter);

}  // namespace tovrel::gui
