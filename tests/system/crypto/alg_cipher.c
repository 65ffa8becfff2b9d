/* Runs one AES-128-CBC block through the kernel's crypto interface with the named driver, both ways, and
   prints the ciphertext in hexadecimal, then "roundtrip ok" when decrypting gives the plaintext back. */

#include <linux/if_alg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SOL_ALG
#define SOL_ALG 279
#endif

static const unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
static const unsigned char iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static const unsigned char plain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                        0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};

/* Both directions share tfm and its key, but each call accepts its own operation socket, so the
   direction and IV set here apply to this one block. Both in and out must hold 16 bytes. */
static int run_one(int tfm, int op, const unsigned char* in, unsigned char* out) {
    int fd = accept(tfm, NULL, 0);
    if (fd < 0) {
        perror("accept");
        return -1;
    }
    /* Room for two control messages, the second with the 16 IV bytes that follow the length field
       of struct af_alg_iv: on a 64-bit target 24 + 40 = 64 bytes. */
    char cbuf[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct af_alg_iv) + 16)];
    /* Zeroed because CMSG_NXTHDR may look at the next header's length before it is filled in. */
    memset(cbuf, 0, sizeof cbuf);
    struct iovec iov = {(void*)in, 16};
    struct msghdr msg = {0};
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_ALG;
    c->cmsg_type = ALG_SET_OP;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    *(int*)CMSG_DATA(c) = op;
    c = CMSG_NXTHDR(&msg, c);
    c->cmsg_level = SOL_ALG;
    c->cmsg_type = ALG_SET_IV;
    c->cmsg_len = CMSG_LEN(sizeof(struct af_alg_iv) + 16);
    struct af_alg_iv* aiv = (struct af_alg_iv*)CMSG_DATA(c);
    aiv->ivlen = 16;
    memcpy(aiv->iv, iv, 16);
    /* The input is exactly one block, so no padding is needed; without MSG_MORE the request is
       complete here and read can fetch its result. */
    if (sendmsg(fd, &msg, 0) != 16) {
        perror("sendmsg");
        return -1;
    }
    if (read(fd, out, 16) != 16) {
        perror("read");
        return -1;
    }
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    struct sockaddr_alg sa = {.salg_family = AF_ALG, .salg_type = "skcipher"};
    /* The initializer zeroed salg_name and the copy stops one byte short of its end, so even an
       overlong argument leaves it terminated. */
    strncpy((char*)sa.salg_name, argc > 1 ? argv[1] : "cbc(aes)", sizeof sa.salg_name - 1);
    int tfm = socket(AF_ALG, SOCK_SEQPACKET, 0);
    if (tfm < 0 || bind(tfm, (struct sockaddr*)&sa, sizeof sa) < 0) {
        perror("bind");
        return 1;
    }
    /* The key must be on tfm before run_one accepts from it. */
    if (setsockopt(tfm, SOL_ALG, ALG_SET_KEY, key, sizeof key) < 0) {
        perror("setkey");
        return 1;
    }
    unsigned char cipher[16], back[16];
    if (run_one(tfm, ALG_OP_ENCRYPT, plain, cipher) < 0 || run_one(tfm, ALG_OP_DECRYPT, cipher, back) < 0) {
        return 1;
    }
    for (int i = 0; i < 16; i++) {
        printf("%02x", cipher[i]);
    }
    /* A mismatch shows only in this line; the exit status is 0 either way. */
    printf("\n%s\n", memcmp(back, plain, 16) ? "roundtrip bad" : "roundtrip ok");
    return 0;
}
