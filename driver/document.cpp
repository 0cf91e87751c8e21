// Signal naming and the signal document.

#include "driver/tarvex_ori.h"

void TARVEX_ORI::GenJsonData() {}

void TARVEX_ORI::_tarvex_ori_Inline(char*, const char*, int, const char*) {}
void TARVEX_ORI::_tarvex_ori_InlineE(char*, const char*, int, const char*) {}
void TARVEX_ORI::_tarvex_ori_InlineS(char*, const char*, int, const char*) {}
void TARVEX_ORI::_tarvex_ori_Outline(char*, const char*, int, const char*) {}
void TARVEX_ORI::_tarvex_ori_Outline1(char*, const char*, int, const char*) {}
void TARVEX_ORI::_tarvex_ori_Outline2(char*, const char*, int, const char*) {}
void TARVEX_ORI::_tarvex_ori_Outline3(char*, const char*, int, const char*) {}
void TARVEX_ORI::_tarvex_ori_OutlineKwh(char*, const char*, int, const char*) {}
