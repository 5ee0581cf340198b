// Apache POI's HPSF as a peer of the property-set interop tests, run with
// java's single-file launcher:
//   java -cp POI-CLASSPATH PoiProps.java read FILE    every section of the two
//       document-property streams as JSON (format id, code page, dictionary,
//       and each property's id, type and value as HPSF reads it), plus what
//       HPSF's own getters say
//   java -cp POI-CLASSPATH PoiProps.java write FILE   a file with both sets and
//       user-defined properties written by HPSF (the values the test expects)
import java.io.File;
import java.io.FileOutputStream;
import java.util.ArrayList;
import java.util.Date;
import java.util.List;
import java.util.Map;

import org.apache.poi.hpsf.CustomProperties;
import org.apache.poi.hpsf.DocumentSummaryInformation;
import org.apache.poi.hpsf.Property;
import org.apache.poi.hpsf.PropertySet;
import org.apache.poi.hpsf.PropertySetFactory;
import org.apache.poi.hpsf.Section;
import org.apache.poi.hpsf.SummaryInformation;
import org.apache.poi.poifs.filesystem.DirectoryEntry;
import org.apache.poi.poifs.filesystem.POIFSFileSystem;

public class PoiProps {
    static String text(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        return b.append('"').toString();
    }

    static String value(Object v) {
        if (v == null) return "null";
        if (v instanceof String) return text((String) v);
        if (v instanceof Boolean) return ((Boolean) v) ? "true" : "false";
        if (v instanceof Number) return v.toString();
        if (v instanceof Date) return Long.toString(((Date) v).getTime());
        if (v instanceof byte[]) {
            StringBuilder b = new StringBuilder("\"");
            for (byte x : (byte[]) v) b.append(String.format("%02x", x & 0xFF));
            return b.append('"').toString();
        }
        if (v instanceof Object[]) {
            List<String> items = new ArrayList<>();
            for (Object o : (Object[]) v) items.add(value(o));
            return "[" + String.join(", ", items) + "]";
        }
        return text(v.getClass().getSimpleName() + ":" + v);
    }

    static String section(Section s) {
        StringBuilder b = new StringBuilder("{\"fmtid\": " + text(s.getFormatID().toString()));
        b.append(", \"codepage\": ").append(s.getCodepage());
        Map<Long, String> dict = s.getDictionary();
        b.append(", \"names\": {");
        if (dict != null) {
            List<String> items = new ArrayList<>();
            for (Map.Entry<Long, String> e : dict.entrySet()) items.add(text(e.getKey().toString()) + ": " + text(e.getValue()));
            b.append(String.join(", ", items));
        }
        b.append("}, \"props\": [");
        List<String> props = new ArrayList<>();
        for (Property p : s.getProperties()) {
            if (p.getID() == 0) continue;  // the dictionary, given above
            props.add("{\"id\": " + p.getID() + ", \"type\": " + p.getType() + ", \"value\": " + value(p.getValue()) + "}");
        }
        return b.append(String.join(", ", props)).append("]}").toString();
    }

    static void read(File file) throws Exception {
        try (POIFSFileSystem fs = new POIFSFileSystem(file, true)) {
            DirectoryEntry root = fs.getRoot();
            List<String> sections = new ArrayList<>();
            String getters = "";
            for (String name : new String[] {SummaryInformation.DEFAULT_STREAM_NAME, DocumentSummaryInformation.DEFAULT_STREAM_NAME}) {
                if (!root.hasEntry(name)) continue;
                PropertySet ps = PropertySetFactory.create(root, name);
                for (Section s : ps.getSections()) sections.add(section(s));
                if (ps instanceof SummaryInformation) {
                    SummaryInformation si = (SummaryInformation) ps;
                    getters += "\"title\": " + value(si.getTitle()) + ", \"author\": " + value(si.getAuthor())
                        + ", \"keywords\": " + value(si.getKeywords()) + ", \"pages\": " + si.getPageCount()
                        + ", \"edit_time\": " + si.getEditTime() + ", \"created\": " + value(si.getCreateDateTime())
                        + ", \"app\": " + value(si.getApplicationName()) + ", ";
                }
                if (ps instanceof DocumentSummaryInformation) {
                    DocumentSummaryInformation dsi = (DocumentSummaryInformation) ps;
                    getters += "\"company\": " + value(dsi.getCompany()) + ", \"manager\": " + value(dsi.getManager())
                        + ", \"scale\": " + dsi.getScale() + ", \"links_dirty\": " + dsi.getLinksDirty() + ", ";
                    CustomProperties cp = dsi.getCustomProperties();
                    List<String> custom = new ArrayList<>();
                    if (cp != null) for (String n : cp.nameSet()) custom.add(text(n) + ": " + value(cp.get(n)));
                    getters += "\"custom\": {" + String.join(", ", custom) + "}, ";
                }
            }
            System.out.println("{" + getters + "\"sections\": [" + String.join(", ", sections) + "]}");
        }
    }

    static void write(File file) throws Exception {
        try (POIFSFileSystem fs = new POIFSFileSystem()) {
            SummaryInformation si = PropertySetFactory.newSummaryInformation();
            si.setTitle("POI title");
            si.setAuthor("Jos\u00e9 Writer");
            si.setKeywords("alpha, beta");
            si.setComments("Written by HPSF");
            si.setPageCount(12);
            si.setApplicationName("PoiProps");
            si.setSecurity(2);
            si.setCreateDateTime(new Date(1700000000000L));
            si.setEditTime(90 * 60 * 1000L);
            si.write(fs.getRoot(), SummaryInformation.DEFAULT_STREAM_NAME);

            DocumentSummaryInformation dsi = PropertySetFactory.newDocumentSummaryInformation();
            dsi.setCompany("Acme \u20ac Ltd");
            dsi.setManager("The Boss");
            dsi.setCategory("Reports");
            dsi.setByteCount(4096);
            dsi.setScale(false);
            dsi.setLinksDirty(true);
            CustomProperties cp = new CustomProperties();
            cp.put("Project", "Stg \u00fcber");
            cp.put("Count", Integer.valueOf(42));
            cp.put("Done", Boolean.TRUE);
            cp.put("Ratio", Double.valueOf(0.75));
            cp.put("Due", new Date(1700000000000L));
            dsi.setCustomProperties(cp);
            dsi.write(fs.getRoot(), DocumentSummaryInformation.DEFAULT_STREAM_NAME);
            try (FileOutputStream out = new FileOutputStream(file)) {
                fs.writeFilesystem(out);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("read")) read(new File(args[1]));
        else if (args.length == 2 && args[0].equals("write")) write(new File(args[1]));
        else {
            System.err.println("usage: PoiProps read|write FILE");
            System.exit(2);
        }
    }
}
