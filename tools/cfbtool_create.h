// `cfbtool create OUT PATH...`: packs files and directories into a new
// compound document. argv holds OUT and the paths; returns the exit status.
#pragma once

int CfbtoolCreate(int argc, char **argv);
