/* The public root authorities that TLS servers are verified against, embedded at build time
   so that neither the system's store nor SSL_CERT_FILE / SSL_CERT_DIR decide whom we trust. */

    .section .rodata.vesk_ca_bundle,"a",@progbits
    .globl vesk_ca_bundle_begin
    .hidden vesk_ca_bundle_begin
    .type vesk_ca_bundle_begin, @object
    .globl vesk_ca_bundle_end
    .hidden vesk_ca_bundle_end
    .type vesk_ca_bundle_end, @object
vesk_ca_bundle_begin:
    .incbin VESK_CA_BUNDLE_PATH
vesk_ca_bundle_end:
    .byte 0

    .section .note.GNU-stack,"",@progbits
