// Prints the document properties of a compound file as Apache POI's HPSF
// reads them, one "key<TAB>value" line each (dates as ISO UTC, durations in
// seconds), for the kvstg end-to-end tests.
import java.io.File;
import java.time.Instant;
import java.util.Date;
import org.apache.poi.hpsf.CustomProperties;
import org.apache.poi.hpsf.DocumentSummaryInformation;
import org.apache.poi.hpsf.HPSFPropertiesOnlyDocument;
import org.apache.poi.hpsf.SummaryInformation;
import org.apache.poi.poifs.filesystem.POIFSFileSystem;

public class PoiProps {
    static void put(String key, Object value) {
        if (value == null) return;
        if (value instanceof Date) value = Instant.ofEpochMilli(((Date) value).getTime()).toString();
        System.out.println(key + "\t" + value);
    }

    public static void main(String[] args) throws Exception {
        try (POIFSFileSystem fs = new POIFSFileSystem(new File(args[0]), true)) {
            HPSFPropertiesOnlyDocument doc = new HPSFPropertiesOnlyDocument(fs);
            SummaryInformation si = doc.getSummaryInformation();
            if (si != null) {
                put("title", si.getTitle());
                put("subject", si.getSubject());
                put("author", si.getAuthor());
                put("keywords", si.getKeywords());
                put("comments", si.getComments());
                put("template", si.getTemplate());
                put("lastauthor", si.getLastAuthor());
                put("revnumber", si.getRevNumber());
                put("edittime", si.getEditTime());  // 100-ns units, as stored
                put("created", si.getCreateDateTime());
                put("lastsaved", si.getLastSaveDateTime());
                put("pages", si.getPageCount());
                put("words", si.getWordCount());
                put("characters", si.getCharCount());
                put("appname", si.getApplicationName());
                put("security", si.getSecurity());
            }
            DocumentSummaryInformation dsi = doc.getDocumentSummaryInformation();
            if (dsi != null) {
                put("category", dsi.getCategory());
                put("presformat", dsi.getPresentationFormat());
                put("bytes", dsi.getByteCount());
                put("lines", dsi.getLineCount());
                put("paragraphs", dsi.getParCount());
                put("slides", dsi.getSlideCount());
                put("notes", dsi.getNoteCount());
                put("hiddenslides", dsi.getHiddenCount());
                put("mmclips", dsi.getMMClipCount());
                put("scalecrop", dsi.getScale());
                put("manager", dsi.getManager());
                put("company", dsi.getCompany());
                put("linksdirty", dsi.getLinksDirty());
                CustomProperties custom = dsi.getCustomProperties();
                if (custom != null) {
                    for (Object name : custom.keySet()) put("custom:" + name, custom.get(name));
                }
            }
        }
    }
}
