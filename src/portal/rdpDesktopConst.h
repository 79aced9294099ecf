/*
 * Ordinal enumerations of the desktop host's capture settings, each followed by its enumerator
 * count. The counts size the tables indexed by these ordinals and bound the range checks on values
 * read from the gateway or sent by viewers, so a new enumerator needs its count and every table
 * sized by that count updated.
 */
#pragma once
// The desktop host's setting enumerations. Their ordinals travel on the wire
// ("chgdesk") and are stored on the gateway, so their order is fixed.

#include <cstdint>

enum TrdColorLimit : uint8_t {
    rdColor8bit, rdColor16bit, rdColor4bit, rdColor6bit, rdColor9bit,
    rdColor12bit, rdColor15bit, rdColor18bit, rdColor21bit, rdColor32bit
};
constexpr int rdColorLimitCount = 10;

enum TrdLowColorLimit : uint8_t {
    rd_ColorHigh, rd_Color6bit, rd_Color9bit, rd_Color12bit, rd_Color15bit, rd_Color18bit, rd_Color21bit,
    rd_ColorHigh6bit, rd_ColorHigh9bit, rd_ColorHigh12bit, rd_ColorHigh15bit, rd_ColorHigh18bit, rd_ColorHigh21bit
};
constexpr int rdLowColorLimitCount = 13;

enum TrdScreenBlocks : uint8_t {
    rdBlocks1, rdBlocks2, rdBlocks3, rdBlocks4, rdBlocks5, rdBlocks6,
    rdBlocks7, rdBlocks8, rdBlocks9, rdBlocks10, rdBlocks11, rdBlocks12
};
constexpr int rdScreenBlocksCount = 12;

enum TrdScreenLimit : uint8_t {
    rdBlockAnySize, rdBlock1KB, rdBlock2KB, rdBlock4KB, rdBlock8KB, rdBlock12KB, rdBlock16KB, rdBlock24KB,
    rdBlock32KB, rdBlock48KB, rdBlock64KB, rdBlock96KB, rdBlock128KB, rdBlock192KB, rdBlock256KB,
    rdBlock384KB, rdBlock512KB
};
constexpr int rdScreenLimitCount = 17;

// Ordinals 1 to 10 set a minimum gap between grabs and 11 to 20 a fixed sleep; FramePacing relies
// on this split.
enum TrdFrameRate : uint8_t {
    rdFramesMax, rdFrames50, rdFrames40, rdFrames25, rdFrames20, rdFrames10, rdFrames8, rdFrames5, rdFrames4,
    rdFrames2, rdFrames1, rdFrameSleep10, rdFrameSleep20, rdFrameSleep40, rdFrameSleep50, rdFrameSleep80,
    rdFrameSleep100, rdFrameSleep200, rdFrameSleep250, rdFrameSleep400, rdFrameSleep500
};
constexpr int rdFrameRateCount = 21;
