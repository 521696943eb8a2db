#include "lcd.h"
// placeholder until the LCD driver lands
void lcd_init() {}
void lcd_pos(int, int) {}
void lcd_print(const char *) {}
void lcd_clear() {}
void lcd_home() {}
