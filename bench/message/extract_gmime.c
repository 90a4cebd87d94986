/* Whole-process extraction with GMime 3, the peer of extract_ours: parse each
 * file, decode the content of every leaf part into memory. */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

/* Uses GMime to count the leaf parts, and the bytes of their decoded content, across every file
   named on the command line. main maps each file, parses it into a message and walks its parts
   with Visit. Visit adds to the Totals that main passes in through the callback's data pointer.
   The two sums are printed once, after the last file. */
struct Totals {
    long long parts;
    long long bytes;
};

static void Visit(GMimeObject* parent, GMimeObject* part, gpointer data) {
    struct Totals* t = data;
    (void)parent;
    /* Multipart containers are skipped, so only leaf parts count. */
    if (!GMIME_IS_PART(part)) return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    t->parts++;
    /* A part without content still counts as a part but adds no bytes. */
    if (!content) return;
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, mem);
    t->bytes += g_mime_stream_length(mem);
    g_object_unref(mem);
}

int main(int argc, char** argv) {
    struct Totals t = {0, 0};
    g_mime_init();
    for (int i = 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY);
        /* A file that cannot be opened is skipped, yet argc - 1 still counts it among the files
           printed. */
        if (fd < 0) continue;
        GMimeStream* stream = g_mime_stream_mmap_new(fd, PROT_READ, MAP_PRIVATE);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* msg = g_mime_parser_construct_message(parser, NULL);
        if (msg) {
            g_mime_message_foreach(msg, Visit, &t);
            g_object_unref(msg);
        }
        g_object_unref(parser);
        g_object_unref(stream); /* closes fd */
    }
    printf("files %d parts %lld bytes %lld\n", argc - 1, t.parts, t.bytes);
    g_mime_shutdown();
    return 0;
}
