<?xml version="1.0" encoding="UTF-8"?>
<!-- The part of an invoice that its hash covers: the document without its signature extensions, its
     signature reference and its QR reference; the rest is copied as it stands, blanks and comments
     included. Canonicalised (C14N 1.1) and hashed with SHA-256, it gives the invoice hash. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="node() | @*">
    <xsl:copy>
      <xsl:apply-templates select="node() | @*"/>
    </xsl:copy>
  </xsl:template>
  <xsl:template match="/*/*[local-name() = 'UBLExtensions']"/>
  <xsl:template match="/*/*[local-name() = 'Signature']"/>
  <xsl:template match="/*/*[local-name() = 'AdditionalDocumentReference'][*[local-name() = 'ID'] = 'QR']"/>
</xsl:stylesheet>
