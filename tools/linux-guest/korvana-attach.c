/* Attaches a USB/IP device that is reached through a virtio-serial port to vhci-hcd.
 *
 *   korvana-attach [-n PORTNAME] [-p VHCIPORT] BUSID
 *
 * A socket pair stands in for the network connection: one end is relayed to the
 * virtio-serial port by a child process, the other carries the import handshake and
 * is then handed to vhci-hcd, which only needs a stream socket. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define USBIP_VERSION 0x0111
#define OP_REQ_IMPORT 0x8003
#define OP_REP_IMPORT 0x0003
#define DEVICE_RECORD 312

/* Reads errno, so it must be called before anything else can change it. The result is meant as
   main's exit status. */
static int fail(const char* what)
{
    fprintf(stderr, "korvana-attach: %s: %s\n", what, errno ? strerror(errno) : "failed");
    return 1;
}

/* Ports are told apart by the name in sysfs, as their device names depend on the order in which
   they appear. The text buffer holds 63 characters, so a longer name is not found. A missing
   directory also gives -1. */
static int find_port(const char* name, char* path, size_t size)
{
    DIR* dir = opendir("/sys/class/virtio-ports");
    struct dirent* e;
    if (!dir) return -1;
    while ((e = readdir(dir))) {
        char file[300], text[64] = {0};
        if (e->d_name[0] == '.') continue;
        snprintf(file, sizeof file, "/sys/class/virtio-ports/%s/name", e->d_name);
        FILE* f = fopen(file, "r");
        if (!f) continue;
        if (fgets(text, sizeof text, f)) text[strcspn(text, "\n")] = 0;
        fclose(f);
        if (strcmp(text, name) == 0) {
            snprintf(path, size, "/dev/%s", e->d_name);
            closedir(dir);
            return 0;
        }
    }
    closedir(dir);
    return -1;
}

/* A stream may take fewer bytes than offered, so this goes on until all are written or an error
   comes. */
static int write_all(int fd, const void* data, size_t n)
{
    const char* p = data;
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* End of stream before n bytes is a failure, so a cut-off reply is never taken for a whole one. */
static int read_all(int fd, void* data, size_t n)
{
    char* p = data;
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* Copies bytes both ways until either side closes. */
static void relay(int a, int b)
{
    char buf[16384];
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; i++) {
            /* A hang-up or error also leads to read(), which delivers what is still queued before
               it reports the end. */
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            /* k is tested first, so a negative count never reaches the cast to size_t. */
            if (k <= 0 || write_all(p[1 - i].fd, buf, (size_t)k) < 0) return;
        }
    }
}

static uint32_t be32(const unsigned char* p)
{
    /* The first byte is widened before the shift; as an int, a value of 0x80 or more would run
       into the sign bit. */
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

int main(int argc, char** argv)
{
    const char* port_name = "usbip";
    int vhci_port = 0, opt;
    while ((opt = getopt(argc, argv, "n:p:")) != -1) {
        if (opt == 'n')
            port_name = optarg;
        else if (opt == 'p')
            vhci_port = atoi(optarg);
        else
            return 2;
    }
    /* The bus id field of the request has 32 bytes, so at most 31 characters leave room for the
       ending zero. */
    if (optind + 1 != argc || strlen(argv[optind]) >= 32) {
        fprintf(stderr, "usage: korvana-attach [-n PORTNAME] [-p VHCIPORT] BUSID\n");
        return 2;
    }
    const char* busid = argv[optind];

    char path[300];
    if (find_port(port_name, path, sizeof path) < 0) {
        fprintf(stderr, "korvana-attach: no virtio-serial port named %s\n", port_name);
        return 1;
    }
    int link = open(path, O_RDWR);
    if (link < 0) return fail(path);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return fail("socketpair");

    pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
        /* If the child kept this end open, it would never see the stream close and would relay for
           ever. */
        close(sv[0]);
        relay(link, sv[1]);
        _exit(0);
    }
    /* Without this copy in the parent, a relay that dies shows up as end of stream instead of a
       read that waits for ever. */
    close(sv[1]);
    close(link);

    unsigned char req[40] = {USBIP_VERSION >> 8, USBIP_VERSION & 0xFF, OP_REQ_IMPORT >> 8,
                             OP_REQ_IMPORT & 0xFF};
    /* The initializer zeroed the rest of the request, so the status field is 0 and the id is
       padded to 8 + 32 = 40 bytes. */
    memcpy(req + 8, busid, strlen(busid));
    unsigned char rep[8 + DEVICE_RECORD];
    if (write_all(sv[0], req, sizeof req) < 0) return fail("sending the import request");
    /* The header is read alone because a refusal carries no device record, and waiting for one
       would block. */
    if (read_all(sv[0], rep, 8) < 0) return fail("reading the import reply");
    if (be32(rep + 4) != 0 || (rep[2] << 8 | rep[3]) != OP_REP_IMPORT) {
        fprintf(stderr, "korvana-attach: import of %s refused (status %u)\n", busid, be32(rep + 4));
        return 1;
    }
    if (read_all(sv[0], rep + 8, DEVICE_RECORD) < 0) return fail("reading the device record");
    const unsigned char* dev = rep + 8;
    uint32_t busnum = be32(dev + 288), devnum = be32(dev + 292), speed = be32(dev + 296);

    char line[64];
    /* The device id packs the bus above the device number: bus 1, device 4 gives 65540. The socket
       goes as a descriptor number, which the kernel looks up in the writing process, so sv[0] must
       still be open at the write. */
    int n =
        snprintf(line, sizeof line, "%d %d %u %u", vhci_port, sv[0], busnum << 16 | devnum, speed);
    int attach = open("/sys/devices/platform/vhci_hcd.0/attach", O_WRONLY);
    if (attach < 0) return fail("opening vhci_hcd attach");
    if (write(attach, line, (size_t)n) != n) return fail("attaching to vhci_hcd");
    close(attach);
    printf("attached %s as devid %u on vhci port %d\n", busid, busnum << 16 | devnum, vhci_port);
    /* vhci-hcd now holds its own reference to the socket, so this process can end while the child
       goes on relaying. */
    return 0;
}
