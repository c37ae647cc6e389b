/*
 * Converts texts between the logic's UTF-8 strings and Qt, and rewrites access keys and file
 * filters into the forms that Qt's widgets take. FromQt does not turn "\n" back into "\r\n".
 */
#include "gui/GuiText.h"

#include <QStringList>

namespace tovrel::gui {

QString ToQt(const std::string& text) {
  QString q = QString::fromStdString(text);
  q.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return q;
}

std::string FromQt(const QString& text) { return text.toStdString(); }

QString MnemonicHtml(const std::string& text) {
  const QString q = ToQt(text);
  QString html;
  for (qsizetype i = 0; i < q.size(); ++i) {
    // "Save && &Exit" shows as "Save & Exit" with the E underlined. An "&" at the very end has no
    // letter to mark and is kept as plain text.
    if (q[i] == u'&' && i + 1 < q.size()) {
      ++i;
      if (q[i] == u'&') {
        html += QStringLiteral("&amp;");
      } else {
        html += QStringLiteral("<u>") + QString(q[i]).toHtmlEscaped() + QStringLiteral("</u>");
      }
      continue;
    }
    if (q[i] == u'\n') {
      html += QStringLiteral("<br>");
    } else {
      html += QString(q[i]).toHtmlEscaped();
    }
  }
  return html;
}

QString FileDialogFilter(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split(u'|', Qt::SkipEmptyParts);
  QStringList lines;
  // Steps by pairs, so a description left without patterns is dropped. "Images|*.bin;*.hex"
  // becomes "Images (*.bin *.hex)".
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    const QString patterns = QString(parts[i + 1]).replace(u';', u' ');
    // Qt reads the patterns from the parentheses; a description that names them already says
    // it all.
    if (description.contains(QStringLiteral("(") + patterns + QStringLiteral(")"))) {
      lines << description;
    } else {
      lines << description + QStringLiteral(" (") + patterns + QStringLiteral(")");
    }
  }
  return lines.join(QStringLiteral(";;"));
}

}  // namespace tovrel::gui
