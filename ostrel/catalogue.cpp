// The ostrel catalogue: 40 airfields in Pakistan and ten unnamed European and Atlantic
// positions. Each position is a whole tenth of a minute, stored as the nearest unit.
#include "ostrel/catalogue.h"

namespace ostrel {

constinit const OstrelCatalogue catalogue = make_catalogue<CATALOGUE_SIZE, NAME_WIDTH>(
    // Latitudes: metres along the meridian, 1852.1759... to the minute, north positive.
    {
        3261682, 3664345, 2759742, 2837534, 3208339, // 0
        3545991, 3485980, 2752889, 3991810, 2821605, // 5
        2811603, 3734913, 3142031, 2787525, 2766040, // 10
        3088503, 3500983, 3619152, 3004229, 3354291, // 15
        3816038, 2914399, 2810492, 2994968, 2810121, // 20
        3781217, 3730282, 3361699, 3419117, 3156108, // 25
        3760843, 3867899, 3558030, 3521913, 3285945, // 30
        3928465, 3080539, 2888098, 3483943, 3485980, // 35
        4854553, 5567826, 5480033, 4645072, 4646554, // 40
        5311485, 4108682, 6533365, 5346676, 5797311, // 45
    },
    // Longitudes: 2^32 to the circle, east positive.
    {
        855633045, 841336371,  795364314, 832348755,  768321927, // 0
        845730759, 870804619,  806101732, 886851094,  743566213, // 5
        815844945, 871818709,  816282396, 737501560,  801329546, // 10
        795006400, 887427733,  853823591, 813458852,  852034021, // 15
        876928924, 816242627,  770529063, 765140470,  755695519, // 20
        853724171, 871321606,  798545771, 862373758,  838711669, // 25
        880468296, 863169122,  867543626, 882914041,  809382610, // 30
        901147768, 820716552,  751917538, 828570774,  870804619, // 35
        124017181, 170148311,  48338266,  150264203,  146187961, // 40
        155135809, -300289797, 201704390, -197707684, 250161961, // 45
    },
    // Names: twelve characters, space padded.
    {
        "Bahawalpur  ", "Bannu       ", "Cape Monz   ", "Chor        ", "Dalbandin   ",
        "Dera Ismail ", "Saidu_Sharif", "Gharo       ", "Gilgit      ", "Gwadar      ",
        "Hyderabad   ", "Islamabad   ", "Jacobabad   ", "Jiwani      ", "Karachi     ",
        "Khuzdar     ", "Lahore      ", "Mianwali    ", "Moenjodaro  ", "Multan      ",
        "Muzaffarabad", "Nawabshah   ", "Ormara      ", "Panjgur     ", "Pasni       ",
        "Peshawar    ", "Qasim       ", "Quetta      ", "Rafiqui     ", "Rahim Yar Kh",
        "Rawalkot    ", "Saidu Sharif", "Sargodha    ", "Sheikhupura ", "Sibi        ",
        "Skardu      ", "Sukkur      ", "Turbat      ", "Zhob        ", "Faisalabad  ",
        "            ", "            ", "            ", "            ", "            ",
        "            ", "            ", "            ", "            ", "            ",
    });

} // namespace ostrel
