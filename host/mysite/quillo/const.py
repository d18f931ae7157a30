"""Device constants: product types, device states and biometric types."""
from mysite.quillo.comm.const import CMD_BREAKPOINTS, MAX_CMD_BATCH_SIZE, MAX_CMD_DATA_SIZE  # noqa: F401

# Product types. INS_TERMINAL differs from every type a terminal reports.
ATTENDANCE_CLASSIC = 1
INS_TERMINAL = 2
ACCESS_ATTENDANCE = 4
CONTROL_PANEL_PUSH = 5
CONTROL_PANEL_PULL = 15
PROFESSIONAL_ACCESS_PUSH = 25
BIOPHOTO_TERMINAL = 8
ATTENDANCE_TERMINAL = 9
POS_TERMINAL = 11
POS_FULL_TERMINAL = 12
POS_ALLOW_TERMINAL = 13
AI_CAMERA = 31

# Device states.
TERMINAL_OFFLINE = 0
TERMINAL_NORMAL = 1
TERMINAL_UPLOAD = 2
TERMINAL_DISABLE = 3

# Biometric types; also positions in the MultiBioVersion list.
bioFinger = 1
bioFace = 2
bioVein = 7
bioHand = 8
bioFaceVL = 9

BIO_TYPE = {
    0: "General",
    1: "Fingerprint",
    2: "Face",
    3: "Voice",
    4: "Iris",
    5: "Retina",
    6: "Palmprint",
    7: "FingerVein",
    8: "Palm",
    9: "VisibleFace",
}
